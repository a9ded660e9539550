// The USB transport of QZ2kkv1u: finds the box (BoxFinder), opens it through
// the user-space driver, starts the firmware (FirmwareStart), runs one
// receive thread that cuts the bulk-in stream into objects, sends queued
// objects while the box's flow status allows it, and notices removal.
//
// Threads: open, close and pump run on the client's writing thread (the
// Dispatcher serialises them); receive() on the client's reading thread; the
// receive thread only reads the device, fills the receive ring and marks a
// removal. close() always joins the receive thread before it releases the
// device, its events or the log.
//
// Removal: a read or write that the driver fails with device-not-connected
// (the user-space driver) or access-denied (the Windows driver's form) means
// the box is gone. While connected, the Dispatcher is told once (one
// "device removed" indication); during the open sequence it only fails the
// open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DebugLog.h"
#include "FirmwareStart.h"
#include "Reassembler.h"
#include "Settings.h"
#include "driver/tkvusb.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "quzar/Dispatcher.h"

namespace qzusb {

class UsbTransport final : public qz::Transport, private LoaderLink {
 public:
  // How long a write waits for a RESUME after the box said STOP before it
  // leaves its object queued; later writes do not wait again until RESUME.
  static constexpr uint32_t kFlowWaitMs = 1000;

  explicit UsbTransport(std::string libraryFolder) : libraryFolder_(std::move(libraryFolder)) {}
  ~UsbTransport() override { close(); }
  void attach(qz::Dispatcher* core) { core_ = core; }

  std::string open(const qz::OpenRequest& request) override;
  void close() override;
  void pump(qz::TxRing& ring) override;
  uint16_t receive(uint8_t* buffer) override;
  void answered() override { log_.line("%s", signalLine(Signal::Answer)); }

  // The debug log's view of the client's calls (nothing while no log is
  // open): an object it writes, and a read's result with the object read.
  void logWritten(const uint8_t* object);
  void logRead(uint16_t result, const uint8_t* object);

 private:
  // LoaderLink (the open sequence, before the receive thread runs).
  bool write(const uint8_t* data, size_t n) override;
  size_t readWithin(uint8_t* buf, size_t n, uint32_t timeoutMs) override;
  void clearInput() override;
  bool gone() const override { return gone_.load(); }

  bool openDevice(uint8_t port);
  void closeHandles();
  void closeAll();
  bool startReceiveThread(std::string* text);
  void receiveLoop(plat::Event& exit);
  bool store(const qz::Slot& object, plat::Event& exit);
  bool writeObject(const uint8_t* object);
  uint32_t readDevice(uint8_t* buf, uint32_t n);
  void failed(const tkv::IoResult& r);

  const std::string libraryFolder_;
  qz::Dispatcher* core_ = nullptr;
  Settings settings_;
  DebugLog log_;

  // Set and reset on the client's thread while the receive thread is stopped.
  std::shared_ptr<tkv::DeviceFile> device_;
  std::optional<plat::Event> dataEvent_;
  plat::Thread rx_;

  plat::Event flow_{plat::Reset::Manual, true};  // set: the box accepts objects
  std::atomic<bool> flowGaveUp_{false};
  std::atomic<bool> filterFlow_{true};
  std::atomic<int> rxState_{0};  // 0 stopped, 1 running, 2 stop requested
  std::atomic<bool> gone_{false};
  std::atomic<bool> connected_{false};
  std::mutex writeMu_;  // one device write at a time

  qz::SlotRing<500> rxRing_;
  std::mutex rxReadMu_;  // the ring's consumer side: receive() and the clear at start
  // The receive thread waits on it while the ring is full; a read that frees
  // a slot sets it, so the thread goes on at once instead of after its poll.
  plat::Event rxSpace_{plat::Reset::Auto};
  std::atomic<bool> rxWaiting_{false};
  Reassembler reasm_;    // the receive thread's
  size_t rxLogCarry_ = 0;  // the log's view of an object split across reads (reading thread's)
};

}  // namespace qzusb
