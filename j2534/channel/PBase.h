// CPBase: the base of every protocol channel object (one per channel). It owns
// the channel's receive ring and answer mailbox, its filter table, the start
// and stop of the protocol in the device, reads and writes with their
// time-outs, the clear and configuration IOCTLs and the channel command
// executor. Protocol classes (j2534/protocols) fill in the pure operations.
//
// Every operation throws CErrorException on failure; the messages begin with
// the channel's name ("%s : ..."). The receive thread calls only deliver().
// Exchanges that use the answer mailbox (commands, each message of a write)
// hold the channel's command lock, so a read on one application thread and a
// write on another never take each other's answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/MailBox.h"
#include "transport/RingBuffer.h"
#include "channel/Stock.h"
#include "j2534.h"
#include "platform/sync.h"

class CDevice;
class CCommInterface;

class CPBase {
 public:
  static constexpr uint32_t kRxRingSize = 1048576;
  static constexpr uint32_t kMailBoxSize = 32768;
  static constexpr uint32_t kDefaultFilterSlots = 10;
  static constexpr uint32_t kTxFrameBuffer = 4200;  // BuildTxFrame's buffer
  // Pairs of (u32, u32) that fit one frame payload (16-bit length field): a
  // longer GET_CONFIG / SET_CONFIG list is refused before any entry is read.
  static constexpr uint32_t kMaxConfigPairs = 516;

  CPBase();
  virtual ~CPBase();  // slot 0: stops the protocol in the device while the link is loaded

  virtual uint8_t Start();                // slot 1: StartProtocol(Handle, flags, pin-switched)
  virtual void Attach(CDevice& device);   // slot 2
  virtual bool CheckTxMsg(const PASSTHRU_MSG& msg) = 0;  // slot 3
  // slot 4: the transmit frame (command 0x04) of one message into buffer
  // (at least 4200 bytes); returns its length.
  virtual uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) = 0;
  // slot 5. Returns STATUS_NOERROR, or ERR_BUFFER_EMPTY when nothing came
  // (the usual answer of a polling read, so it is returned, not thrown);
  // every other failure is thrown.
  virtual uint32_t ReadMsgs(PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout);
  virtual void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) = 0;        // slot 6
  virtual void WriteMsgs(PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout);  // slot 7
  virtual void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) = 0;  // 8
  virtual void StopPeriodicMsg(uint32_t msgId) = 0;                                   // slot 9
  virtual void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                              const PASSTHRU_MSG* flowControl, uint32_t filterId) = 0;  // 10
  virtual void StopMsgFilter(uint32_t filterId) = 0;                                  // slot 11
  virtual void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput);                   // slot 12
  virtual uint8_t HandleForProtocol(uint32_t protocolId) const;                        // slot 13
  virtual uint8_t Handle() const;                                                      // slot 14
  // slot 15: the channel executor; returns the answer type.
  virtual uint8_t ExecCommand(const uint8_t* frame, uint32_t length, PASSTHRU_MSG& answer,
                              uint32_t timeoutMs, uint32_t expectedDataSize);
  // slot 16: the receive poll, no answer awaited; false when the link took
  // less than the frame, ERR_DEVICE_NOT_CONNECTED when the box is gone.
  virtual bool PollRx();
  virtual void ClearRxBuffer();        // slot 17
  virtual void ClearTxBuffer();        // slot 18
  virtual void ClearPeriodicMsgs();    // slot 19
  virtual void ClearMsgFilters();      // slot 20
  virtual void SetConfig(const SCONFIG_LIST* list);  // slot 21
  virtual void GetConfig(SCONFIG_LIST* list);        // slot 22
  virtual void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) = 0;  // slot 23
  // The handle the transmit status poll of a blocking write goes to: the
  // handle the message's transmit frame was sent on.
  virtual uint8_t TxStatusHandle(const PASSTHRU_MSG& msg) const;

  // Command 0x29 after a successful connect (5000 ms).
  void ExecProtocol();

  // Disconnect (or close of the device): the channel refuses every further
  // read (ERR_INVALID_CHANNEL_ID), wakes a reader that waits, and stops its
  // protocol in the box now rather than when the last user lets go. Blocks
  // for the stop command.
  void close();
  // Wakes waiting readers, commands and writes to look at the channel's and
  // the device's state (the receive thread, when the box is lost).
  void wakeWaiters();

  // Receive thread: a vehicle message (type 0x05) becomes a 4156-byte entry
  // (u32 second timestamp + record) in the receive ring, written whole or not
  // at all; any other answer goes to the mailbox.
  void deliver(uint8_t type, const PASSTHRU_MSG& rec, uint32_t secondTimestampUs);

  // The second filter table (raw CAN filters on ISO 15765 family channels);
  // nullptr for every other protocol.
  virtual CStock* rawCanFilters() { return nullptr; }

  uint32_t protocolId() const { return protocolId_; }
  const std::string& name() const { return name_; }
  uint32_t connectFlags() const { return connectFlags_; }
  void setConnectFlags(uint32_t flags) { connectFlags_ = flags; }
  bool pinSwitched() const { return pinSwitched_; }
  bool pinsSelected() const { return pinsSelected_; }
  void setPinsSelected(bool on) { pinsSelected_ = on; }
  bool dataRateBeforePinsAllowed() const { return dataRateBeforePins_; }
  void setDataRateBeforePinsAllowed(bool on) { dataRateBeforePins_ = on; }
  double dataRate() const { return dataRate_; }
  CStock& filters() { return filters_; }
  CDevice* device() const { return device_; }

 protected:
  // Reads one receive entry within timeoutMs; false when none.
  bool readEntry(PASSTHRU_MSG& rec, uint32_t& secondTimestamp, uint32_t timeoutMs);
  static uint32_t entryDataSize(const uint8_t* header);  // DataSize of a receive entry's header
  // Throws CErrorException(code, "<name> : <text>") as user and trace text.
  [[noreturn]] void fail(uint32_t code, const char* fmt, ...) const
      __attribute__((format(printf, 3, 4)));

  CDevice* device_ = nullptr;
  CCommInterface* link_ = nullptr;
  uint8_t boardRevision_ = 0;
  uint8_t boardNumber_ = 0;
  uint32_t protocolId_ = 0;
  int32_t handleOverride_ = -1;
  uint32_t connectFlags_ = 0;
  bool pinSwitched_ = false;
  bool pinsSelected_ = false;
  bool dataRateBeforePins_ = true;
  std::string name_;
  double dataRate_ = 0;


 private:
  // Throws what a read says once the channel was closed or the box lost.
  void requireOpen();
  // The stop command for the protocol this channel started, once.
  void stopInBox();
  // One receive entry within waitMs, converted into out; false on a miss.
  bool takeOne(PASSTHRU_MSG& out, uint32_t waitMs);
  // Boards that forward received messages without a receive poll.
  bool fastBoard() const;

  // Polls the transmit status of the blocking message until it is sent or
  // timeout ms pass; false when the write is to report a time-out.
  bool awaitTransmitted(const PASSTHRU_MSG& msg, uint32_t timeout);
  // One clear command (1000 ms, DataSize 1); true when Data[0] is 1.
  bool clearCommand(uint8_t code);
  // The (parameter, value) pairs of a GET_CONFIG / SET_CONFIG list, each
  // checked by CheckConfigParam; refuses lists that do not fit one frame.
  std::vector<uint8_t> configPayload(const SCONFIG_LIST* list, bool isSet);
  void requireLink() const;
  static std::string hex2(uint32_t value);

 protected:
  CRingBuffer rxRing_;  // receive entries; readers wait on the ring itself
  // Messages were dropped on a full ring and nobody reported it yet. Taken
  // (exchange) either by the receive thread, which then stores an overflow
  // entry before its next message, or by a reader that finds the ring empty:
  // both report the loss where it happened in the stream, once.
  std::atomic<bool> rxLost_{false};
  CMailBox mailbox_;
  CStock filters_;
  std::recursive_mutex commandLock_;
  std::atomic<bool> started_{false};  // the box accepted our StartProtocol
  std::atomic<bool> closed_{false};
};
