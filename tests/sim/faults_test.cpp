/*
 * Drives the simulated box through its fault switches and compares the raw bytes that come back
 * with the normal answer to one fixed command. Counted faults wear off after the given number of
 * answers, while silence lasts until it is cleared, so most steps end with a plain request that
 * shows the box is back to normal. The last tests reach the same switches through parsed option
 * words.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/codes.h"
#include "boxsim/fault_options.h"
#include "sim/sim_test_util.h"

using simtest::Bytes;
using simtest::frame;
using simtest::Rig;
namespace code = boxsim::code;

namespace {

const Bytes kBoardAnswer = frame(0, code::kGetDeviceObject, {1, 42});

Bytes ask(Rig& rig) { return rig.command(0, code::kGetDeviceObject); }

TEST(BoxFaults, DropDuplicateCorruptGarbage) {
  Rig rig;
  rig.box.faults().dropAnswers(2);
  EXPECT_TRUE(ask(rig).empty());
  EXPECT_TRUE(ask(rig).empty());
  EXPECT_EQ(ask(rig), kBoardAnswer);

  rig.box.faults().duplicateAnswers(1);
  EXPECT_EQ(ask(rig), simtest::cat({kBoardAnswer, kBoardAnswer}));
  EXPECT_EQ(ask(rig), kBoardAnswer);

  // A position past the end means the last byte, and without a value the byte comes out inverted.
  // The fault hits one answer.
  rig.box.faults().corruptNextAnswer(100);  // past the end: the end marker
  Bytes bad = kBoardAnswer;
  bad.back() ^= 0xFF;
  EXPECT_EQ(ask(rig), bad);
  rig.box.faults().corruptNextAnswer(1, 0x04);
  bad = kBoardAnswer;
  bad[1] = 0x04;
  EXPECT_EQ(ask(rig), bad);
  EXPECT_EQ(ask(rig), kBoardAnswer);

  rig.box.faults().injectGarbage({0xEE, 0x01, 0x00});
  // The garbage goes out in front of the next answer, once; the request after it is answered
  // normally.
  EXPECT_EQ(ask(rig), simtest::cat({{0xEE, 0x01, 0x00}, kBoardAnswer}));
  EXPECT_EQ(ask(rig), kBoardAnswer);
}

TEST(BoxFaults, SilentBoxStillActsOnCommands) {
  Rig rig;
  rig.box.faults().setSilent(true);
  EXPECT_TRUE(rig.command(0, code::kStartProtocol, simtest::startPayload(6)).empty());
  // Silence suppresses the answer, not the effect: the channel is started although the caller
  // heard nothing.
  EXPECT_EQ(rig.box.startedHandles(), (std::vector<uint8_t>{6}));
  rig.box.faults().clear();
  EXPECT_EQ(ask(rig), kBoardAnswer);
}

TEST(BoxFaults, UnplugNowAndAfterAnswers) {
  Rig rig;
  int unplugs = 0;
  rig.box.faults().unplug();  // nothing attached yet: no effect
  rig.box.setUnplugHandler([&] { ++unplugs; });
  rig.box.faults().unplug();
  EXPECT_EQ(unplugs, 1);

  rig.box.faults().unplugAfterAnswers(2);
  // The handler here just counts, so the rig goes on answering. That lets the third request show
  // that the countdown fires once, after the second answer.
  EXPECT_EQ(ask(rig), kBoardAnswer);
  EXPECT_EQ(unplugs, 1);
  EXPECT_EQ(ask(rig), kBoardAnswer);  // the second answer still goes out
  EXPECT_EQ(unplugs, 2);
  EXPECT_EQ(ask(rig), kBoardAnswer);
  EXPECT_EQ(unplugs, 2);
}

TEST(BoxFaults, DelayHoldsTheAnswerBack) {
  Rig rig;
  rig.box.faults().delayAnswers(60);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(rig), kBoardAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
}

TEST(BoxFaults, GarbageFromThePcIsSkipped) {
  Rig rig;
  const Bytes in = simtest::cat({{0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x03, 0x03}, frame(0, 0x03, {})});
  rig.box.receive(in.data(), in.size());
  EXPECT_EQ(rig.take(), kBoardAnswer);
  EXPECT_EQ(rig.box.framesReceived(), 1u);
}

TEST(BoxFaults, IdleLineReleasesFramesBehindAStalledStart) {
  Rig rig;
  const Bytes in = simtest::cat({{0x01, 0x00, 0x00, 0x10}, frame(0, 0x03, {})});
  rig.box.receive(in.data(), in.size());
  // The first four bytes begin a frame that stays incomplete, so the valid frame behind them is
  // held back. onIdle gives up the stalled start and lets the valid one be answered.
  EXPECT_TRUE(rig.take().empty());
  rig.box.onIdle();
  EXPECT_EQ(rig.take(), kBoardAnswer);
}

}  // namespace

// The fault options of the program's command line and of its run-time
// "fault ..." lines: what each gives, and what is refused with a reason.
TEST(FaultOptions, ParsedLinesAndTheirRefusals) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    const char* errorPart;  // what a refusal names
  };
  // Options can be combined, and clear may come first. Counts may be hex but not negative, and
  // garbage needs an even number of hex digits, so ABC is refused. The empty errorPart of the
  // accepted rows matches any string.
  const Case cases[] = {
      {{"--drop", "2"}, true, ""},
      {{"clear"}, true, ""},
      {{"clear", "--silent"}, true, ""},
      {{"--garbage", "A5FF", "--unplug-after", "0x10"}, true, ""},
      {{}, false, "no fault given"},
      {{"--drop"}, false, "missing value for --drop"},
      {{"--drop", "-1"}, false, "bad value for --drop"},
      {{"--garbage", "ABC"}, false, "hex bytes expected"},
      {{"--garbage", "zz"}, false, "hex bytes expected"},
      {{"--silent", "--port", "1"}, false, "unknown fault option --port"},
  };
  for (const Case& c : cases) {
    boxsim::FaultOptions options;
    std::string error;
    EXPECT_EQ(boxsim::parseFaultWords(c.words, &options, &error), c.ok) << testing::PrintToString(c.words);
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
}

TEST(FaultOptions, AppliedToABoxAndClearedAgain) {
  Rig rig;
  boxsim::FaultOptions options;
  std::string error;
  ASSERT_TRUE(boxsim::parseFaultWords({"--drop", "1", "--duplicate", "1"}, &options, &error));
  options.applyTo(rig.box.faults());
  // A dropped answer does not use up the duplicate count: the first request gets nothing and the
  // second gets the answer twice.
  EXPECT_TRUE(ask(rig).empty());
  EXPECT_EQ(ask(rig), simtest::cat({kBoardAnswer, kBoardAnswer}));

  ASSERT_TRUE(boxsim::parseFaultWords({"--silent"}, &options, &error));
  options.applyTo(rig.box.faults());
  EXPECT_TRUE(ask(rig).empty());
  // The same options object is parsed into once more. The plain answer after it shows that neither
  // the silence nor the earlier words outlast the clear.
  ASSERT_TRUE(boxsim::parseFaultWords({"clear"}, &options, &error));
  options.applyTo(rig.box.faults());
  EXPECT_EQ(ask(rig), kBoardAnswer);
}
