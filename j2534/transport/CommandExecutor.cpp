/*
 * Sends a command frame and blocks until the matching answer turns up in the device ring or the
 * channel's mailbox. Both executors follow the same loop: write, wait, compare through accepted(),
 * then withdraw and repeat. The overloads taking a CCommInterface wrap it in a CommWriter and call
 * the ICommandLink versions, so the logic exists once for every kind of link. postDeviceAnswer is
 * the producer for waitDeviceAnswer.
 */
#include "transport/CommandExecutor.h"

#include "device/CommInterface.h"
#include "transport/CommandFrame.h"
#include "common/ErrorException.h"
#include "transport/MailBox.h"
#include "transport/RingBuffer.h"

namespace {

// With timeoutMs 50, a silent box costs 4 writes and up to 12 waits, 600 ms in all.
constexpr int kRounds = 4;
constexpr int kWaitsPerRound = 3;

// Keeps only a reference, so it must not outlive the interface; the overloads below create it on
// the stack for one call.
class CommWriter : public ICommandLink {
 public:
  explicit CommWriter(CCommInterface& link) : link_(link) {}
  uint32_t write(const uint8_t* buffer, uint32_t length) override {
    return link_.write(buffer, length);
  }
  bool nothingWrittenMeansLost() const override { return link_.nothingWrittenMeansLost(); }
  void withdraw() override { link_.withdrawTx(); }

 private:
  CCommInterface& link_;
};

bool writeFrame(ICommandLink& link, const std::vector<uint8_t>& frame, const std::string& where) {
  return writeWholeFrame(link, frame.data(), static_cast<uint32_t>(frame.size()), where);
}

// The parser stores the type of an answer in TxFlags, so a command with code 0x0A is matched by
// TxFlags 0x0A.
bool accepted(const std::vector<uint8_t>& frame, const PASSTHRU_MSG& answer,
              uint32_t expectedDataSize) {
  return answer.TxFlags == frame[frame::kCodeOffset] &&
         (expectedDataSize == 0 || answer.DataSize == expectedDataSize);
}

// Runs before anything is written and guarantees that the code byte read in accepted() exists.
void checkFrame(const std::vector<uint8_t>& frame) {
  if (frame.size() < frame::kOverhead) {
    J2534_THROW(ERR_FAILED, "invalid command frame", "command frame shorter than 6 bytes");
  }
}

}  // namespace

bool writeWholeFrame(ICommandLink& link, const uint8_t* frame, uint32_t length,
                     const std::string& where) {
  const uint32_t written = link.write(frame, length);
  if (written >= length) return true;
  // Only a write of zero bytes can mean a lost box; a partial one, say 3 of 6 bytes, returns false
  // whatever the link reports.
  if (written == 0 && link.nothingWrittenMeansLost()) {
    const std::string text = where.empty() ? "Device not connected" : where + " : Device not connected";
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, text, text);
  }
  return false;
}

bool writeWholeFrame(CCommInterface& link, const uint8_t* frame, uint32_t length,
                     const std::string& where) {
  CommWriter writer(link);
  return writeWholeFrame(writer, frame, length, where);
}

bool postDeviceAnswer(CRingBuffer& answers, plat::Event& answerEvent, const PASSTHRU_MSG& rec) {
  // The record goes in before the event is set, so a woken waiter finds it; when the ring is full
  // no event is signalled.
  if (!answers.writeWhole(&rec, frame::kRecordSize)) return false;
  answerEvent.set();
  return true;
}

bool waitDeviceAnswer(CRingBuffer& answers, plat::Event& answerEvent, PASSTHRU_MSG& rec,
                      uint32_t timeoutMs) {
  // A record may already wait while the event was consumed by an earlier
  // wait that took only one of two answers.
  if (answers.count() < frame::kRecordSize) answerEvent.wait(timeoutMs);
  // The count is checked first, so a partial record is left in the ring rather than consumed.
  return answers.count() >= frame::kRecordSize && answers.read(&rec, frame::kRecordSize) == frame::kRecordSize;
}

bool waitChannelAnswer(CMailBox& mailbox, PASSTHRU_MSG& rec, uint32_t timeoutMs) {
  // The result of the wait is ignored and the fetch decides, so a record already in the mailbox is
  // still taken after a timeout.
  mailbox.event().wait(timeoutMs);
  return mailbox.fetch(&rec, frame::kRecordSize) == frame::kRecordSize;
}

void deviceCommand(ICommandLink& link, CRingBuffer& answers, plat::Event& answerEvent,
                   const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer, uint32_t timeoutMs,
                   uint32_t expectedDataSize) {
  checkFrame(frame);
  for (int round = 0; round < kRounds; ++round) {
    // Drops answers left over from earlier commands or rounds, which could otherwise match by
    // type. A late answer to the previous round that arrives after this point still counts.
    answers.clear();
    if (!writeFrame(link, frame, "")) J2534_THROW(ERR_FAILED, "Tx buffer full", "Tx buffer full");
    // Each pass takes at most one record, so an answer of another type uses up one of the three
    // waits and is overwritten by the next.
    for (int w = 0; w < kWaitsPerRound; ++w) {
      if (waitDeviceAnswer(answers, answerEvent, answer, timeoutMs) &&
          accepted(frame, answer, expectedDataSize)) {
        return;
      }
    }
    link.withdraw();  // unanswered: a repeat or the failure replaces it
  }
  J2534_THROW(ERR_TIMEOUT, "No response from Hardware", "No response from Hardware");
}

void deviceCommand(CCommInterface& link, CRingBuffer& answers, plat::Event& answerEvent,
                   const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer, uint32_t timeoutMs,
                   uint32_t expectedDataSize) {
  CommWriter writer(link);
  deviceCommand(writer, answers, answerEvent, frame, answer, timeoutMs, expectedDataSize);
}

uint8_t channelCommand(ICommandLink& link, CMailBox& mailbox, const std::string& channelName,
                       const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer,
                       uint32_t timeoutMs, uint32_t expectedDataSize) {
  checkFrame(frame);
  for (int round = 0; round < kRounds; ++round) {
    if (!writeFrame(link, frame, channelName)) {
      const std::string text = channelName + " : Tx buffer full";
      J2534_THROW(ERR_FAILED, text, text);
    }
    for (int w = 0; w < kWaitsPerRound; ++w) {
      if (waitChannelAnswer(mailbox, answer, timeoutMs) &&
          accepted(frame, answer, expectedDataSize)) {
        // The accepted type equals a single frame byte, so the cast loses nothing.
        return static_cast<uint8_t>(answer.TxFlags);
      }
    }
    link.withdraw();  // unanswered: a repeat or the failure replaces it
  }
  const std::string text = channelName + " : No response from Hardware";
  J2534_THROW(ERR_TIMEOUT, text, text);
}

uint8_t channelCommand(CCommInterface& link, CMailBox& mailbox, const std::string& channelName,
                       const std::vector<uint8_t>& frame, PASSTHRU_MSG& answer,
                       uint32_t timeoutMs, uint32_t expectedDataSize) {
  CommWriter writer(link);
  return channelCommand(writer, mailbox, channelName, frame, answer, timeoutMs, expectedDataSize);
}
