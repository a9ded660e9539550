/*
 * Sends command frames to a simulated box and compares the bytes that come back. Every command
 * here goes to handle 0, the device itself; protocol handles travel inside the payload. Most
 * checks compare the answer with a complete frame of the same handle and code, so header, length
 * and data are tested together. The box keeps its block size, programming voltage and started
 * handles between commands, so the steps within a test depend on their order. Each test builds its
 * own Rig, so no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include "boxsim/box.h"
#include "boxsim/codes.h"
#include "sim/sim_test_util.h"

using simtest::Bytes;
using simtest::frame;
using simtest::Rig;
using simtest::u32;
namespace code = boxsim::code;

namespace {

// The multi-byte values have unequal bytes, so a swapped byte order shows: vbattPin1 0x01020304
// must arrive as 4, 3, 2, 1 and usedResources2 0x0203 as 3, 2.
boxsim::BoxConfig testConfig() {
  boxsim::BoxConfig c;
  c.boardNumber = 37;
  c.revision = 3;
  c.firmwareVersion = "2.05";
  c.vbattMv = 12345;
  c.progVoltageMv = 500;
  c.vbattPin1 = 0x01020304;
  c.serialBlockSize = 128;
  c.traceInfoCode = 2;
  c.traceInfoText = "trc";
  c.usedResources = 0x0100;
  c.usedResources2 = 0x0203;
  return c;
}

TEST(BoxDevice, ReadOnlyCommandsAnswerWithConfiguredValues) {
  struct Case {
    uint8_t code;
    Bytes payload;
    Bytes answer;
  };
  const Case cases[] = {
      {code::kGetDeviceObject, {}, {3, 37}},
      {code::kGetFirmwareVersion, {}, {'2', '.', '0', '5', 0}},
      {code::kReadVbatt, {}, u32(12345)},
      {code::kReadProgVoltage, {}, u32(500)},
      {code::kReadVbattPin1, {}, {4, 3, 2, 1}},
      {code::kGetSerialBlockSize, {}, {128}},
      {code::kSoftReset, {}, {1}},
      {code::kGetTraceInfo, {}, {2, 't', 'r', 'c', 0}},
      {code::kGetUsedResources, {}, {0x00, 0x01, 0x03, 0x02}},
      {code::kStatusPoll, {}, {1}},
      {0x7E, {}, {0}},  // unknown command: answered with failure
  };
  // One box serves all cases in turn, so the trace info and resource words are read after the soft
  // reset and must still have their configured values.
  Rig rig(testConfig());
  for (const auto& c : cases) {
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(rig.command(0, c.code, c.payload), frame(0, c.code, c.answer));
  }
}

TEST(BoxDevice, ReachabilityProbeGetsMoreThanSixBytes) {
  Rig rig;
  const Bytes probe{0x01, 0x00, 0x00, 0x00, 0x07, 0x02};
  rig.box.receive(probe.data(), probe.size());
  // Framing alone takes six bytes, five before the data and one after, so a longer reply carries
  // data.
  EXPECT_GT(rig.take().size(), 6u);
}

// With text the answer is the code, the characters and a closing zero; without text the zero is
// dropped too.
TEST(BoxDevice, TraceInfoWithoutTextIsOneByte) {
  Rig rig;  // default: code 0
  EXPECT_EQ(rig.command(0, code::kGetTraceInfo), frame(0, code::kGetTraceInfo, {0}));
}

TEST(BoxDevice, SelftestAnswersFullRecordOfData) {
  Rig rig;
  const Bytes a = rig.command(0, code::kSelftest, u32(7));
  // Must stop the test on failure, since the checks below index up to byte 4132.
  ASSERT_EQ(a.size(), 4128u + 6u);
  // The length field counts data bytes only, low byte first: 4128 is 0x1020, so a[2] is 0x20 and
  // a[3] is 0x10.
  EXPECT_EQ(a[2] | (a[3] << 8), 4128);
  EXPECT_EQ(a[5], 7);
  // The data counts up from the requested start value and wraps at 256: 7 + 4127 = 4134, which
  // leaves 38.
  EXPECT_EQ(a[5 + 4127], static_cast<uint8_t>(7 + 4127));
}

TEST(BoxDevice, SerialBlockSizeSetThenRead) {
  Rig rig;
  EXPECT_EQ(rig.command(0, code::kSetSerialBlockSize, {0}), frame(0, code::kSetSerialBlockSize, {1}));
  // Here the 0 is the stored size, not a failure code.
  EXPECT_EQ(rig.command(0, code::kGetSerialBlockSize), frame(0, code::kGetSerialBlockSize, {0}));
  // A malformed set changes nothing and says so.
  EXPECT_EQ(rig.command(0, code::kSetSerialBlockSize, {}), frame(0, code::kSetSerialBlockSize, {0}));
  EXPECT_EQ(rig.command(0, code::kGetSerialBlockSize), frame(0, code::kGetSerialBlockSize, {0}));
}

TEST(BoxDevice, ProgrammingVoltage) {
  Rig rig(testConfig());
  const auto set = [&](uint32_t pin, uint32_t mv) {
    return rig.command(0, code::kSetProgVoltage, simtest::cat({u32(pin), u32(mv)}));
  };
  EXPECT_EQ(set(15, 18000), frame(0, code::kSetProgVoltage, {1}));
  EXPECT_EQ(rig.box.programmingPin(), 15u);
  // The voltage that was set replaces the 500 mV from the configuration in the reading.
  EXPECT_EQ(rig.command(0, code::kReadProgVoltage), frame(0, code::kReadProgVoltage, u32(18000)));

  EXPECT_EQ(set(15, 0xFFFFFFFF), frame(0, code::kSetProgVoltage, {1}));  // VOLTAGE_OFF
  EXPECT_EQ(rig.box.programmingPin(), 0u);
  EXPECT_EQ(rig.command(0, code::kReadProgVoltage), frame(0, code::kReadProgVoltage, u32(0)));

  // Short payload and a configured refusal both answer Data[0] = 0.
  EXPECT_EQ(rig.command(0, code::kSetProgVoltage, u32(15)), frame(0, code::kSetProgVoltage, {0}));
  rig.box.updateConfig([](boxsim::BoxConfig& c) { c.refuseProgVoltage = true; });
  EXPECT_EQ(set(12, 5000), frame(0, code::kSetProgVoltage, {0}));
  EXPECT_EQ(rig.box.programmingPin(), 0u);
}

TEST(BoxDevice, StartProtocolResults) {
  boxsim::BoxConfig c;
  // Results are indexed by protocol handle; handle 6 keeps its default and starts with 1.
  c.startResults[3] = 2;
  c.startResults[4] = 0;
  Rig rig(c);
  const auto start = [&](const Bytes& payload) { return rig.command(0, code::kStartProtocol, payload); };
  const auto result = [](uint8_t r) { return frame(0, code::kStartProtocol, {r}); };

  EXPECT_EQ(start(simtest::startPayload(6, 0x800, 0)), result(1));
  EXPECT_EQ(start(simtest::startPayload(6)), result(4)) << "second start of the same handle";
  EXPECT_EQ(start(simtest::startPayload(3)), result(2)) << "configured refusal";
  EXPECT_EQ(start(simtest::startPayload(4)), result(0));
  EXPECT_EQ(start({5, 0, 0}), result(0)) << "short payload";
  EXPECT_EQ(start(simtest::startPayload(0)), result(0)) << "handle 0 is the device";
  // Refused starts must leave no handle behind, so only 6 is listed.
  EXPECT_EQ(rig.box.startedHandles(), (std::vector<uint8_t>{6}));

  // Stop frees the handle; stopping again reports nothing was running.
  EXPECT_EQ(rig.command(0, code::kStopProtocol, {6}), frame(0, code::kStopProtocol, {1}));
  EXPECT_EQ(rig.command(0, code::kStopProtocol, {6}), frame(0, code::kStopProtocol, {0}));
  EXPECT_EQ(start(simtest::startPayload(6)), result(1));
}

TEST(BoxDevice, SoftResetStopsEveryProtocol) {
  Rig rig;
  rig.command(0, code::kStartProtocol, simtest::startPayload(5));
  rig.command(0, code::kStartProtocol, simtest::startPayload(3));
  // Without two running protocols, the empty list after the reset would prove nothing.
  ASSERT_EQ(rig.box.startedHandles().size(), 2u);
  EXPECT_EQ(rig.command(0, code::kSoftReset), frame(0, code::kSoftReset, {1}));
  EXPECT_TRUE(rig.box.startedHandles().empty());
  // A handle that was still running would answer 4 here.
  EXPECT_EQ(rig.command(0, code::kStartProtocol, simtest::startPayload(5)),
            frame(0, code::kStartProtocol, {1}));
}

TEST(BoxDevice, UsedResourcesFollowStartedProtocols) {
  Rig rig;
  const auto word = [&] {
    const Bytes a = rig.command(0, code::kGetUsedResources);
    EXPECT_EQ(a.size(), 10u);
    // The first resource word lies in data bytes 0 and 1, after the five header bytes. An answer
    // of the wrong size gives -1, which matches no expected word and avoids reading past the end.
    return a.size() == 10u ? a[5] | (a[6] << 8) : -1;
  };
  EXPECT_EQ(word(), 0);
  rig.command(0, code::kStartProtocol, simtest::startPayload(5, 0, 1));  // first CAN
  EXPECT_EQ(word(), 0x0001);
  rig.command(0, code::kStartProtocol, simtest::startPayload(4, 0, 1));  // first K-line
  rig.command(0, code::kStartProtocol, simtest::startPayload(2, 0, 1));  // J1850 PWM
  // Bits of running protocols are combined: 0x0001 from handle 5 plus 0x0024 from handles 4 and 2.
  // Stopping 5 clears only its own bit.
  EXPECT_EQ(word(), 0x0025);
  rig.command(0, code::kStopProtocol, {5});
  EXPECT_EQ(word(), 0x0024);
}

}  // namespace
