// The command executor of the J2534 library, device and channel flavours, and
// the simple answer waits.
//
// Executor: up to 4 rounds; each round writes the frame through the link
// (device flavour: after clearing the device answer ring) and waits up to 3
// times timeoutMs for an answer whose type equals frame byte 4 and whose
// DataSize equals expectedDataSize (0: any size). Answers of other types are
// discarded. The channel flavour leaves an answer that arrived too late in the
// mailbox, where the next command of the same type accepts it.
//
// Failures throw CErrorException with user and trace text: ERR_FAILED
// "Tx buffer full" (the link took fewer bytes than the frame), ERR_TIMEOUT
// "No response from Hardware" (a box that stays silent is reported as
// such, not as a failed operation); the channel flavour prefixes
// "<channel> : ".
// A link that took nothing because the box is gone (see writeWholeFrame)
// throws ERR_DEVICE_NOT_CONNECTED instead, at once.
// Blocks up to 12 * timeoutMs. Not serialised: two commands on the same ring
// or mailbox must not overlap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "j2534.h"
#include "platform/sync.h"

class CCommInterface;
class CRingBuffer;
class CMailBox;

// The executor's view of the link: write a whole frame, return bytes accepted.
class ICommandLink {
 public:
  virtual ~ICommandLink() = default;
  virtual uint32_t write(const uint8_t* buffer, uint32_t length) = 0;
  // True when a write that took nothing of a frame means the box is gone,
  // not a full transmit buffer (CCommInterface::nothingWrittenMeansLost).
  virtual bool nothingWrittenMeansLost() const { return false; }
  // Drops what the link still holds of the frames written so far (a command
  // given up as unanswered must not reach the box later).
  virtual void withdraw() {}
};

// Writes one whole frame through the link. True when the link took it all;
// false when it took less, which the caller reports in its own words (a full
// transmit buffer). Throws CErrorException ERR_DEVICE_NOT_CONNECTED, user and
// trace text "Device not connected" (after "<where> : " when where is not
// empty), when the link took nothing and that means the box is gone.
bool writeWholeFrame(ICommandLink& link, const uint8_t* frame, uint32_t length,
                     const std::string& where);
bool writeWholeFrame(CCommInterface& link, const uint8_t* frame, uint32_t length,
                     const std::string& where);

void deviceCommand(ICommandLink& link, CRingBuffer& answers, plat::Event& answerEvent,
                   const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer, uint32_t timeoutMs,
                   uint32_t expectedDataSize);
void deviceCommand(CCommInterface& link, CRingBuffer& answers, plat::Event& answerEvent,
                   const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer, uint32_t timeoutMs,
                   uint32_t expectedDataSize);

// Returns the type of the accepted answer.
uint8_t channelCommand(ICommandLink& link, CMailBox& mailbox, const std::string& channelName,
                       const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer,
                       uint32_t timeoutMs, uint32_t expectedDataSize);
uint8_t channelCommand(CCommInterface& link, CMailBox& mailbox, const std::string& channelName,
                       const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer,
                       uint32_t timeoutMs, uint32_t expectedDataSize);

// Waits up to timeoutMs for the answer event (returns at once when a whole
// record already waits), then reads one 4152-byte record from the ring. True
// when a whole record was read.
bool waitDeviceAnswer(CRingBuffer& answers, plat::Event& answerEvent, PASSTHRU_MSG& rec,
                      uint32_t timeoutMs);
// Waits up to timeoutMs for the mailbox event; true when a whole 4152-byte
// record was fetched.
bool waitChannelAnswer(CMailBox& mailbox, PASSTHRU_MSG& rec, uint32_t timeoutMs);

// The receive thread's side of the device answers: writes one whole record
// into the answer ring and signals the event. False (nothing written) when the
// ring has no room for the whole record.
bool postDeviceAnswer(CRingBuffer& answers, plat::Event& answerEvent, const PASSTHRU_MSG& rec);
