// The command executors and answer waits against a fake link whose box
// answers (or not) on every write.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"
#include "common/ErrorException.h"
#include "FrameBytes.h"
#include "transport/MailBox.h"
#include "transport/RingBuffer.h"

using namespace transport_test;

namespace {

constexpr uint32_t kTimeoutMs = 5;  // short: the no-answer paths wait 12 times this

// Builds an answer record as the executors read it: the type travels in TxFlags and the payload
// length in DataSize. `data` has to fit into m.Data, as the copy does not check.
PASSTHRU_MSG answerOf(uint8_t type, const Bytes& data) {
  PASSTHRU_MSG m{};
  m.TxFlags = type;
  m.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), m.Data);
  return m;
}

// A link that accepts `accept` bytes of each write (all when negative) and
// lets the test's box react to the n-th write. `lost`: a write that takes
// nothing means the box is gone (USB, network), not a full buffer (serial).
class FakeLink : public ICommandLink {
 public:
  // Runs inside write(), on the executor's own thread and before the result is returned, so an
  // answer given here is already waiting when the executor starts to wait. The first write has
  // number 1.
  std::function<void(int writeNo)> onWrite;
  int accept = -1;
  bool lost = false;
  std::atomic<int> writes{0};
  std::atomic<int> withdrawals{0};  // each unanswered round gives its frame up
  bool nothingWrittenMeansLost() const override { return lost; }
  void withdraw() override { ++withdrawals; }
  uint32_t write(const uint8_t*, uint32_t length) override {
    const int n = ++writes;
    if (onWrite) onWrite(n);
    // `accept` is only the reported result; the write is counted and the box reacts even when it
    // claims to have taken too little.
    return accept < 0 ? length : static_cast<uint32_t>(accept);
  }
};

// The receiving end of device commands: a ring of answer records and the auto-reset event that
// announces them. Several answers may queue here, whereas a channel's mailbox keeps just the
// newest.
struct DeviceSide {
  CRingBuffer ring{1048576};
  plat::Event event{plat::Reset::Auto};
  void answer(const PASSTHRU_MSG& m) { ASSERT_TRUE(postDeviceAnswer(ring, event, m)); }
};

// Runs `f` and returns the text of its CErrorException, or a fixed text when nothing was thrown.
// `code` is written only on a failure, so otherwise it keeps the caller's earlier value. Other
// exception types pass through to the test.
std::string failureText(const std::function<void()>& f, uint32_t* code = nullptr) {
  try {
    f();
  } catch (const CErrorException& e) {
    EXPECT_EQ(e.userText(), e.traceText());
    if (code) *code = e.code();
    return e.userText();
  }
  return "(no failure)";
}

}  // namespace

TEST(DeviceCommand, DiscardsAnswersOfOtherTypesAndAcceptsItsOwn) {
  FakeLink link;
  DeviceSide dev;
  // Both answers are in the ring before the wait begins. The first has a foreign type and is
  // dropped, and the second is taken in the same round, hence a single write.
  link.onWrite = [&](int) {
    dev.answer(answerOf(CMD_GET_FIRMWARE_VERSION, {'x', 0}));
    dev.answer(answerOf(CMD_READ_VBATT, {0x10, 0x27, 0, 0}));
  };
  PASSTHRU_MSG answer{};
  // The last argument is the DataSize the answer must have, here the four bytes of the second
  // record.
  deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_READ_VBATT), answer, 1000, 4);
  EXPECT_EQ(answer.TxFlags, CMD_READ_VBATT);
  EXPECT_EQ(answer.Data[0], 0x10);
  EXPECT_EQ(link.writes, 1);
}

TEST(DeviceCommand, RetriesWithANewRoundWhenNoAnswerCame) {
  FakeLink link;
  DeviceSide dev;
  link.onWrite = [&](int n) {
    if (n == 3) dev.answer(answerOf(CMD_SOFT_RESET, {1}));
  };
  PASSTHRU_MSG answer{};
  // An expected size of 0 leaves the length unchecked: the one-byte answer to the third write is
  // accepted.
  deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_SOFT_RESET), answer, kTimeoutMs, 0);
  EXPECT_EQ(link.writes, 3);
  // The two unanswered copies were withdrawn before their repeats, so a
  // link that queues frames cannot deliver them late.
  EXPECT_EQ(link.withdrawals, 2);
}

TEST(DeviceCommand, FailsAfterFourRoundsWithoutAnAcceptableAnswer) {
  struct Case {
    const char* name;
    std::function<void(DeviceSide&, int)> box;
  };
  // Each box repeats its behaviour on every write, so an unacceptable answer uses up a round just
  // as silence does.
  const Case cases[] = {
      {"silent box", [](DeviceSide&, int) {}},
      {"wrong DataSize", [](DeviceSide& d, int) { d.answer(answerOf(CMD_READ_VBATT, {1, 2})); }},
      {"wrong type", [](DeviceSide& d, int) { d.answer(answerOf(CMD_READ_PROG_VOLTAGE, {1, 2, 3, 4})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    DeviceSide dev;
    link.onWrite = [&](int n) { c.box(dev, n); };
    PASSTHRU_MSG answer{};
    uint32_t code = 0;
    EXPECT_EQ(failureText([&] {
                deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_READ_VBATT), answer,
                              kTimeoutMs, 4);
              }, &code),
              "No response from Hardware");
    // A silent box is a time-out, not a failed operation.
    EXPECT_EQ(code, ERR_TIMEOUT);
    EXPECT_EQ(link.writes, 4);
    // The fourth frame is withdrawn too, although no repeat follows, so that it cannot go out
    // after the command has been given up.
    EXPECT_EQ(link.withdrawals, 4);
  }
}

TEST(DeviceCommand, StaleAnswerInTheRingIsClearedBeforeWriting) {
  FakeLink link;
  DeviceSide dev;
  // This record has the type the command waits for and no size is demanded, so it would be
  // accepted if the ring were not emptied first.
  dev.answer(answerOf(CMD_SOFT_RESET, {1}));  // left over from an earlier command
  PASSTHRU_MSG answer{};
  EXPECT_EQ(failureText([&] {
              deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_SOFT_RESET), answer,
                            kTimeoutMs, 0);
            }),
            "No response from Hardware");
}

TEST(DeviceCommand, ShortWriteFailsAtOnce) {
  FakeLink link;
  link.accept = 5;  // one byte short of a six-byte frame
  DeviceSide dev;
  PASSTHRU_MSG answer{};
  uint32_t code = 0;
  EXPECT_EQ(failureText([&] {
              deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_SOFT_RESET), answer,
                            kTimeoutMs, 0);
            }, &code),
            "Tx buffer full");
  EXPECT_EQ(code, ERR_FAILED);
  // A short write is not repeated; only a missing answer leads to another round.
  EXPECT_EQ(link.writes, 1);
}

// Only a link that took nothing of the frame and whose kind says the box is
// gone reports the device not connected; a full buffer keeps its answer.
TEST(CommandWrite, NothingWrittenOnALostLinkIsNotConnected) {
  struct Case {
    const char* name;
    int accept;
    bool lost;
    uint32_t code;
    const char* deviceText;
    const char* channelText;
  };
  // The cases separate the two conditions: nothing taken on a link that calls this lost, nothing
  // taken on one that does not, and 3 bytes taken on a link of the lost kind. Only the first
  // yields ERR_DEVICE_NOT_CONNECTED.
  const Case cases[] = {
      {"lost link", 0, true, ERR_DEVICE_NOT_CONNECTED, "Device not connected",
       "CAN : Device not connected"},
      {"full serial buffer", 0, false, ERR_FAILED, "Tx buffer full", "CAN : Tx buffer full"},
      {"partly taken frame", 3, true, ERR_FAILED, "Tx buffer full", "CAN : Tx buffer full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.accept = c.accept;
    link.lost = c.lost;
    DeviceSide dev;
    CMailBox box;
    PASSTHRU_MSG answer{};
    uint32_t code = 0;
    EXPECT_EQ(failureText([&] {
                deviceCommand(link, dev.ring, dev.event, buildFrame(0, CMD_READ_VBATT), answer,
                              kTimeoutMs, 4);
              }, &code),
              c.deviceText);
    EXPECT_EQ(code, c.code);
    // Cleared so that the next check cannot pass on the code left by the device command.
    code = 0;
    EXPECT_EQ(failureText([&] {
                channelCommand(link, box, "CAN", buildFrame(5, CMD_SET_CONFIG), answer, kTimeoutMs, 1);
              }, &code),
              c.channelText);
    EXPECT_EQ(code, c.code);
    // One write from each command on the shared link.
    EXPECT_EQ(link.writes, 2) << "both fail at their first write";

    const Bytes frame = {0x01, 0x05, 0x00, 0x00, 0x05, 0x02};
    if (c.code == ERR_DEVICE_NOT_CONNECTED) {
      // writeWholeFrame() throws only for the lost link; an empty name gives the text without the
      // "CAN : " prefix, as for a device command.
      EXPECT_EQ(failureText([&] { writeWholeFrame(link, frame.data(), 6, ""); }, &code),
                c.deviceText);
    } else {
      // For a full buffer or a cut frame it returns false instead and leaves the failure to its
      // caller.
      EXPECT_FALSE(writeWholeFrame(link, frame.data(), 6, "CAN"));
    }
  }
  // The lost kind alone means nothing: when every byte is taken the write succeeds.
  FakeLink whole;
  whole.lost = true;
  const Bytes frame = {0x01, 0x05, 0x00, 0x00, 0x05, 0x02};
  EXPECT_TRUE(writeWholeFrame(whole, frame.data(), 6, "CAN"));
}

TEST(ChannelCommand, ReturnsTheTypeOfTheAcceptedAnswer) {
  FakeLink link;
  CMailBox box;
  link.onWrite = [&](int) {
    const PASSTHRU_MSG m = answerOf(CMD_CLEAR_RX_BUFFER, {1});
    // The whole PASSTHRU_MSG is posted, not just its used data, because a channel wait takes
    // nothing shorter than a full record.
    box.post(&m, sizeof m);
  };
  PASSTHRU_MSG answer{};
  EXPECT_EQ(channelCommand(link, box, "CAN", buildFrame(5, CMD_CLEAR_RX_BUFFER), answer, 1000, 1),
            CMD_CLEAR_RX_BUFFER);
  EXPECT_EQ(answer.Data[0], 1);
}

TEST(ChannelCommand, FailureTextsCarryTheChannelName) {
  FakeLink silent;
  CMailBox box;
  PASSTHRU_MSG answer{};
  uint32_t code = 0;
  EXPECT_EQ(failureText([&] {
              channelCommand(silent, box, "ISO15765", buildFrame(6, CMD_SET_CONFIG), answer,
                             kTimeoutMs, 1);
            }, &code),
            "ISO15765 : No response from Hardware");
  EXPECT_EQ(code, ERR_TIMEOUT);
  EXPECT_EQ(silent.writes, 4);

  FakeLink full;
  // `lost` stays false, so taking nothing counts as a full buffer, and the text still carries the
  // channel name.
  full.accept = 0;
  EXPECT_EQ(failureText([&] {
              channelCommand(full, box, "J1850VPW", buildFrame(1, CMD_SET_CONFIG), answer,
                             kTimeoutMs, 1);
            }),
            "J1850VPW : Tx buffer full");
}

TEST(ChannelCommand, LateAnswerIsAcceptedByTheNextCommand) {
  FakeLink link;
  CMailBox box;
  PASSTHRU_MSG answer{};
  EXPECT_EQ(failureText([&] {
              channelCommand(link, box, "CAN", buildFrame(5, CMD_START_PERIODIC_MSG), answer,
                             kTimeoutMs, 1);
            }),
            "CAN : No response from Hardware");
  // The answer arrives after the command gave up; the box then falls silent.
  const PASSTHRU_MSG late = answerOf(CMD_START_PERIODIC_MSG, {1});
  box.post(&late, sizeof late);
  // Four writes so far, one for each unanswered round of the first command.
  const int before = link.writes;
  // Unlike the device executor with its ring, this one does not empty the mailbox before writing.
  // The late record has the right type and size, so it ends the first round although the box never
  // reacts to the new write.
  EXPECT_EQ(channelCommand(link, box, "CAN", buildFrame(5, CMD_START_PERIODIC_MSG), answer,
                           kTimeoutMs, 1),
            CMD_START_PERIODIC_MSG);
  EXPECT_EQ(link.writes, before + 1);
}

TEST(ChannelCommand, AnswerPostedWhileWaitingWakesTheExecutor) {
  FakeLink link;
  CMailBox box;
  // Declared outside the callback so that the test can join it; destroying a std::thread that is
  // still joinable ends the program.
  std::thread box_thread;
  link.onWrite = [&](int) {
    box_thread = std::thread([&] {
      // The delay lets the executor reach its wait first, so the mailbox event has to wake it. 20
      // ms is far below the 5000 ms time-out, so no second write starts another thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const PASSTHRU_MSG m = answerOf(CMD_EXEC_PROTOCOL, {1});
      box.post(&m, sizeof m);
    });
  };
  PASSTHRU_MSG answer{};
  EXPECT_EQ(channelCommand(link, box, "CAN", buildFrame(5, CMD_EXEC_PROTOCOL), answer, 5000, 1),
            CMD_EXEC_PROTOCOL);
  box_thread.join();
  EXPECT_EQ(link.writes, 1);
}

TEST(AnswerWaits, DeviceAnswersAlreadyInTheRingNeedNoSignal) {
  DeviceSide dev;
  dev.answer(answerOf(CMD_GET_DEVICE_OBJECT, {3, 22}));
  dev.answer(answerOf(CMD_SOFT_RESET, {1}));
  PASSTHRU_MSG rec{};
  // Two posts can leave just one pending signal on an auto-reset event, so the wait has to look
  // into the ring itself; relying on the event could miss the second record. The zero time-out
  // proves that no waiting is needed.
  ASSERT_TRUE(waitDeviceAnswer(dev.ring, dev.event, rec, 0));
  EXPECT_EQ(rec.TxFlags, CMD_GET_DEVICE_OBJECT);
  ASSERT_TRUE(waitDeviceAnswer(dev.ring, dev.event, rec, 0));
  EXPECT_EQ(rec.TxFlags, CMD_SOFT_RESET);
  // Both records are used up, so a wait that may not block reports no answer.
  EXPECT_FALSE(waitDeviceAnswer(dev.ring, dev.event, rec, 0));
}

TEST(AnswerWaits, ChannelWaitNeedsAWholeRecord) {
  CMailBox box;
  PASSTHRU_MSG rec{};
  EXPECT_FALSE(waitChannelAnswer(box, rec, 0));
  const Bytes shortAnswer(100, 0x11);
  // 100 bytes are less than one PASSTHRU_MSG, so the wait reports no answer; the short content
  // does not stop the full record posted next from being received.
  box.post(shortAnswer.data(), 100);
  EXPECT_FALSE(waitChannelAnswer(box, rec, 0));
  const PASSTHRU_MSG m = answerOf(CMD_TX_STATUS, {1});
  box.post(&m, sizeof m);
  EXPECT_TRUE(waitChannelAnswer(box, rec, 0));
  EXPECT_EQ(rec.TxFlags, CMD_TX_STATUS);
}

TEST(AnswerWaits, FullAnswerRingRefusesAWholeRecordAndKeepsTheOthers) {
  // Room for two records and 100 spare bytes. The third is refused as a whole, since a stored
  // fragment would shift the start of every record behind it.
  CRingBuffer ring(frame::kRecordSize * 2 + 100);
  plat::Event event(plat::Reset::Auto);
  EXPECT_TRUE(postDeviceAnswer(ring, event, answerOf(1, {1})));
  EXPECT_TRUE(postDeviceAnswer(ring, event, answerOf(2, {2})));
  EXPECT_FALSE(postDeviceAnswer(ring, event, answerOf(3, {3})));
  PASSTHRU_MSG rec{};
  // The two accepted records come out unchanged and in the order they were posted.
  ASSERT_TRUE(waitDeviceAnswer(ring, event, rec, 0));
  EXPECT_EQ(rec.TxFlags, 1u);
  ASSERT_TRUE(waitDeviceAnswer(ring, event, rec, 0));
  EXPECT_EQ(rec.TxFlags, 2u);
}
