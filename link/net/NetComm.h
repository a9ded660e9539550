// CNetComm: one connection of the network link. Init connects over TCP to
// the box's Tk Port; Write sends one frame on the calling thread. How input
// arrives depends on how the consumer waits for it:
//  - GetInputHandle hands out the socket itself as a level handle, and Read
//    takes straight from the socket: no thread of ours stands between the
//    box and the consumer (the J2534 library's way);
//  - GetEvent starts a reader thread that receives into a 1 MiB buffer and
//    signals the auto-reset data event, from which Read then takes.
// Whichever is asked first decides; the other then returns 0. A consumer
// that asks for neither reads from the socket. When the box closes the
// connection, Read delivers what was received and then 0, and Write returns
// 0.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "link/Comm.h"
#include "platform/thread.h"

namespace linknet {

class CNetComm : public linklayer::CComm {
 public:
  static constexpr size_t kRxBufferSize = 1024 * 1024;
  static constexpr uint32_t kConnectTimeoutMs = 3000;
  static constexpr uint32_t kDiscoveryTimeoutMs = 3000;
  static constexpr uint32_t kReaderStopMs = 2000;

  CNetComm() = default;
  ~CNetComm() override;

  void StartCommunication(const char* keyPath, const char* selector, uint32_t mode) override;
  void StopCommunication() override;
  uint32_t Write(const uint8_t* frame, uint32_t length) override;
  uint32_t Read(uint8_t* buffer, uint32_t size) override;
  uint32_t GetEvent() override;
  uint32_t GetInputHandle() override;
  bool IsLost() const override;
  int GetFirmwareFileVersion(const char* keyPath, char* buffer) override;

 private:
  // What the reader thread shares with the connection; it stays alive while
  // either holds it, so a reader that outlives a bounded stop touches
  // nothing freed.
  struct Session;
  static void readLoop(const std::shared_ptr<Session>& s, plat::Event& exit);

  // How the consumer waits for input; chosen once, by the first ask.
  enum class Wait { Undecided, OnInputHandle, OnEvent };

  std::string keyPath_;
  std::shared_ptr<Session> session_;
  plat::Thread reader_;  // runs only when the consumer waits on the event
  std::mutex writeLock_;
  mutable std::mutex readLock_;  // guards wait_, reader_'s start and Read
  Wait wait_ = Wait::Undecided;
};

}  // namespace linknet
