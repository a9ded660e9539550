// CSerialComm: one connection of the serial link. StartCommunication opens
// and configures the COM port, identifies the box, downloads its firmware
// when needed and starts the block protocol; afterwards three threads carry
// the frames:
//
//   Write -> m_oProtTxBuf -> ThreadProtocolWrite (frames cut into blocks,
//   each waiting for the box's ACK/NAK/BUSY) -> m_oTxBuf -> ThreadWrite ->
//   port -> ThreadRead (blocks reassembled and acknowledged) -> m_oRxBuf ->
//   Read, with GetEvent signalled as each frame completes.
//
// Write takes a whole frame or nothing (0), so no fragment is left to be
// glued to the next frame. WithdrawTx drops every frame not yet handed to the
// box and the rest of the one being sent: a writer that gave up waiting for
// the box's answer calls it, so a write it reported failed never reaches the
// vehicle later. (A frame whose last block the box took is handed over. The
// block format has no sequence number: a block whose ACK was lost is sent
// again, and the box then takes that frame twice.)
//
// The threads share one Session object with the connection, so a thread
// that outlives its bounded stop touches nothing freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/Comm.h"
#include "platform/thread.h"

namespace linkserial {

class CSerialComm : public linklayer::CComm {
 public:
  static constexpr size_t kProtTxBufferSize = 0x8000;
  static constexpr size_t kTxBufferSize = 0x10000;   // BUFFER_SIZE_TX
  static constexpr size_t kRxBufferSize = 0x100000;  // BUFFER_SIZE_RX
  static constexpr size_t kMaxFrame = 5000;
  static constexpr uint32_t kDefaultBlockSize = 64;

  CSerialComm();
  ~CSerialComm() override;

  void StartCommunication(const char* keyPath, const char* selector, uint32_t mode) override;
  void StopCommunication() override;
  uint32_t Write(const uint8_t* frame, uint32_t length) override;
  uint32_t Read(uint8_t* buffer, uint32_t size) override;
  uint32_t GetEvent() override;
  uint32_t GetOccupiedTxBuffer() override;
  int GetRxStatus() override;
  uint32_t GetTxBufferDataSize() override;
  void SetSerialBlocksize(uint32_t size) override;
  void WithdrawTx() override;
  int GetFirmwareFileVersion(const char* keyPath, char* buffer) override;
  void TraceHwSwInfo() const override;

  struct Session;

 private:
  void start(const char* keyPath, const char* selector, uint32_t mode);
  void startThreads();

  std::shared_ptr<Session> s_;
  plat::Thread threadWrite_;
  plat::Thread threadRead_;
  plat::Thread threadProtocolWrite_;
};

}  // namespace linkserial
