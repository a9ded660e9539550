// One opened box: the continuous bulk-in read (a thread that keeps one
// 8192-byte read pending while started and the receive ring has room for
// it), the receive ring with the data event, and the traffic-monitor ring
// with the monitor event. Shared by every file opened on the box; all
// members are thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/devices.h"
#include "platform/thread.h"
#include "ring.h"

namespace tkv {

// NT status values the requests complete with.
namespace status {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kUnsuccessful = 0xC0000001;
inline constexpr uint32_t kInvalidHandle = 0xC0000008;
inline constexpr uint32_t kInvalidParameter = 0xC000000D;
inline constexpr uint32_t kDeviceNotConnected = 0xC000009D;
inline constexpr uint32_t kCancelled = 0xC0000120;
inline constexpr uint32_t kIoTimeout = 0xC00000B5;
}  // namespace status

struct Completion {
  uint32_t status = status::kSuccess;
  uint32_t information = 0;
};

class DeviceCore {
 public:
  // Takes the opened device and starts the continuous read.
  explicit DeviceCore(std::unique_ptr<plat::dev::UsbDevice> dev);
  ~DeviceCore();  // stops the reader (bounded), then closes the device
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  Completion read(uint8_t* buf, uint32_t n);
  Completion write(const uint8_t* data, uint32_t n);

  // Data events are registered per opened file (owner): every registered
  // event is signalled, and a file's close releases only its own, so one
  // handle's close (a look-up that opened the box briefly) never deafens
  // another. Handle 0 releases; a handle that is not an event fails with
  // invalid handle and leaves the owner's event unregistered.
  uint32_t setDataEvent(const void* owner, uint32_t handle);
  void releaseDataEvent(const void* owner);
  uint32_t setMonitorEvent(uint32_t handle);

  // Stops (cancelling the pending read) or starts the continuous read.
  uint32_t setReader(bool run);
  Completion readMonitor(uint8_t* out, uint32_t n);
  uint32_t monitorFree();

  const plat::dev::DeviceInfo& info() const { return info_; }
  bool gone() const;

 private:
  void readerLoop(plat::Event& exit);
  void received(const uint8_t* data, size_t n);
  void monitorRecord(uint32_t header, const uint8_t* data, size_t n);
  void markGone();
  void signalData();  // called with eventMutex_ held

  std::unique_ptr<plat::dev::UsbDevice> dev_;
  plat::dev::DeviceInfo info_;

  std::mutex rxMutex_;
  ByteRing rx_;
  std::condition_variable roomCv_;  // a read made room in rx_
  std::mutex monitorMutex_;
  ByteRing monitor_;
  std::mutex eventMutex_;  // taken inside either ring lock, never around one
  std::map<const void*, plat::dev::EventReference> dataEvents_;
  std::optional<plat::dev::EventReference> monitorEvent_;

  mutable std::mutex readerMutex_;
  std::condition_variable readerCv_;
  bool running_ = true;  // started
  bool parked_ = false;  // the reader has seen running_ == false
  bool gone_ = false;
  std::mutex writeMutex_;  // writes one at a time
  std::mutex readMutex_;   // reads one at a time
  plat::Thread reader_;    // last: starts after everything above exists
};

}  // namespace tkv
