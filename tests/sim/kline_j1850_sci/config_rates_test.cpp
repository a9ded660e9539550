// The line firmware's SET_CONFIG ranges (what it refuses, and that a refused
// list changes nothing), and the rates of the line's nodes: a unit answers
// only a tester at its own rate.
#include <gtest/gtest.h>

#include "sim/kline_j1850_sci/line_rig.h"

namespace {

using linetest::Bytes;
using linetest::LineRig;
using simtest::cat;
using simtest::u32;

constexpr uint8_t kVpw = 1, kPwm = 2, kIso9141 = 3, kIso14230 = 4, kSciAEngine = 7;
constexpr uint32_t kDataRate = 1, kLoopback = 3, kNodeAddress = 4, kNetworkLine = 5, kP1Max = 7,
                   kParity = 22, kFiveBaudMod = 33, kT1Max = 26, kPins = 0x8001;

Bytes setConfig(LineRig& rig, uint8_t handle, std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
  Bytes p;
  for (auto [id, v] : pairs) p = cat({p, u32(id), u32(v)});
  return rig.command(handle, 0x08, p);
}

TEST(LineFirmwareConfig, RangesOfEveryFamily) {
  struct Case {
    uint8_t handle;
    uint32_t param, value;
    uint8_t answer;  // 1 taken, 2 out of range, 3 pin invalid
  };
  const Case cases[] = {
      // K-line
      {kIso9141, kDataRate, 10400, 1},   {kIso9141, kDataRate, 250000, 1},
      {kIso9141, kDataRate, 9, 2},       {kIso9141, kDataRate, 250001, 2},
      {kIso9141, kP1Max, 65535, 1},      {kIso9141, kP1Max, 65536, 2},
      {kIso9141, kParity, 3, 2},         {kIso14230, kFiveBaudMod, 4, 2},
      {kIso14230, kLoopback, 2, 2},      {kIso14230, kT1Max, 20, 2},  // an SCI parameter
      {kIso9141, kPins, 0x070F, 1},      {kIso9141, kPins, 0x0707, 3},  // K and L on one pin
      {kIso9141, kPins, 0x0705, 3},      {kIso9141, kPins, 0x1000, 3},
      // J1850
      {kVpw, kDataRate, 41600, 1},       {kVpw, kDataRate, 83333, 2},
      {kPwm, kDataRate, 83333, 1},       {kPwm, kDataRate, 10400, 2},
      {kVpw, kNodeAddress, 0xF1, 2},     {kPwm, kNodeAddress, 0x100, 2},
      {kPwm, kNetworkLine, 2, 1},        {kPwm, kNetworkLine, 3, 2},
      {kVpw, kPins, 0x0200, 1},          {kVpw, kPins, 0x0E00, 3},
      {kPwm, kPins, 0x020A, 1},          {kPwm, kPins, 0x0A02, 3},
      // SCI (board 42 revision 1 runs 125000)
      {kSciAEngine, kDataRate, 125000, 1}, {kSciAEngine, kDataRate, 7813, 2},
      {kSciAEngine, kT1Max, 65536, 2},   {kSciAEngine, kParity, 1, 2},
      {kSciAEngine, kPins, 0x0C07, 1},   {kSciAEngine, kPins, 0x0707, 3},
  };
  LineRig rig;
  for (uint8_t h : {kVpw, kPwm, kIso9141, kIso14230, kSciAEngine}) rig.start(h);
  for (const Case& c : cases) {
    EXPECT_EQ(setConfig(rig, c.handle, {{c.param, c.value}}), Bytes{c.answer})
        << "handle " << int(c.handle) << " param " << c.param << " value " << c.value;
  }
}

// Pin-switched J1850 goes through the multiplexer: other pins than the
// fixed transceiver's, but VPW on one wire and PWM on two different ones.
TEST(LineFirmwareConfig, PinSwitchedJ1850Pins) {
  LineRig rig;
  for (uint8_t h : {kVpw, kPwm}) ASSERT_EQ(rig.command(0, 0x19, cat({{h}, u32(0), {1}})), Bytes{1});
  EXPECT_EQ(setConfig(rig, kVpw, {{kPins, 0x0E00}}), Bytes{1});
  EXPECT_EQ(setConfig(rig, kVpw, {{kPins, 0x0E0E}}), Bytes{3});
  EXPECT_EQ(setConfig(rig, kPwm, {{kPins, 0x0A02}}), Bytes{1});
  EXPECT_EQ(setConfig(rig, kPwm, {{kPins, 0x0707}}), Bytes{3});
}

TEST(LineFirmwareConfig, ARefusedListChangesNothing) {
  LineRig rig;
  rig.start(kIso9141);
  EXPECT_EQ(setConfig(rig, kIso9141, {{kDataRate, 9600}, {kParity, 7}}), Bytes{2});
  EXPECT_EQ(rig.command(kIso9141, 0x09, cat({u32(kDataRate), u32(0)})), cat({u32(kDataRate), u32(10400)}));
  EXPECT_EQ(setConfig(rig, kIso9141, {{kDataRate, 9600}}), Bytes{1});
  EXPECT_EQ(rig.command(kIso9141, 0x09, cat({u32(kDataRate), u32(0)})), cat({u32(kDataRate), u32(9600)}));
  EXPECT_EQ(rig.box().channelConfig(kIso9141, kDataRate), 9600u);
}

TEST(LineFirmwareConfig, SciTopRateNeedsABoardThatRunsIt) {
  boxsim::BoxConfig box;
  box.boardNumber = 29;
  box.revision = 0;
  LineRig old(boxsim::line::LineVehicleConfig::defaults(), box);
  old.start(kSciAEngine);
  EXPECT_EQ(setConfig(old, kSciAEngine, {{kDataRate, 125000}}), Bytes{2});
  box.boardNumber = 32;
  LineRig newer(boxsim::line::LineVehicleConfig::defaults(), box);
  newer.start(kSciAEngine);
  EXPECT_EQ(setConfig(newer, kSciAEngine, {{kDataRate, 125000}}), Bytes{1});
}

// A unit answers a tester at its own rate only: at another rate its UART
// sees framing errors (K-line), or the bus's symbols make no frame (J1850).
TEST(LineRates, UnitsAnswerOnlyAtTheirOwnRate) {
  struct Case {
    const char* what;
    uint8_t handle;
    uint32_t rate;
    Bytes request;
    uint8_t answerFirstByte;
    bool answered;
  };
  const Case cases[] = {
      {"VPW 1x", kVpw, 10400, {0x68, 0x6A, 0xF1, 0x01, 0x0D}, 0x48, true},
      {"VPW 4x to a 1x unit", kVpw, 41600, {0x68, 0x6A, 0xF1, 0x01, 0x0D}, 0x48, false},
      {"PWM", kPwm, 41600, {0x61, 0x6A, 0xF1, 0x01, 0x0D}, 0x41, true},
      {"PWM double speed", kPwm, 83333, {0x61, 0x6A, 0xF1, 0x01, 0x0D}, 0x41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineRig rig;
    rig.start(c.handle);
    ASSERT_EQ(setConfig(rig, c.handle, {{kDataRate, c.rate}}), Bytes{1});
    if (c.handle == kPwm) {
      ASSERT_EQ(rig.command(kPwm, 0x12, cat({u32(1), {0x6B}})), Bytes{1});
    }
    rig.passAll(c.handle);
    rig.transmit(c.handle, 0, c.request);
    auto a = rig.message(c.handle, 0x00, c.answered ? 1000 : 300);
    EXPECT_EQ(a.has_value() && a->data[0] == c.answerFirstByte, c.answered);
  }
}

TEST(LineRates, KLineTesterAtAnotherBaudRateGetsNoAnswer) {
  struct Case {
    uint32_t rate;
    bool answered;
  };
  for (const Case c : {Case{10400, true}, Case{10500, true}, Case{9600, false}, Case{4800, false}}) {
    SCOPED_TRACE(c.rate);
    LineRig rig;
    rig.start(kIso14230);
    ASSERT_EQ(setConfig(rig, kIso14230, {{kDataRate, c.rate}, {19, 20}}), Bytes{1});  // TIDLE 20 ms
    rig.passAll(kIso14230);
    // Fast initialisation: the wake-up pattern is rate-free, StartCommunication is not.
    ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x00, 0xC1, 0x33, 0xF1, 0x81}), Bytes{1});
    const Bytes result = rig.pollUntilDone(kIso14230, 0x27, 2000);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result[0], c.answered ? 1 : 0);
  }
}

// A K-line unit whose answers carry a broken byte: the box passes the
// message on (the checksum stays its last byte), the checksum does not add up.
TEST(LineFaults, KLineBrokenByteAndLateAndSilentUnits) {
  struct Case {
    const char* what;
    int brokenByte;
    uint32_t lateMs;
    bool silent;
  };
  for (const Case c : {Case{"sound", -1, 0, false}, Case{"broken byte 4", 4, 0, false},
                       Case{"late 300 ms", -1, 300, false}, Case{"silent", -1, 0, true}}) {
    SCOPED_TRACE(c.what);
    auto config = boxsim::line::LineVehicleConfig::defaults();
    config.kline[0].brokenByte = c.brokenByte;
    config.kline[0].lateMs = c.lateMs;
    config.kline[0].silent = c.silent;
    config.kline.resize(1);
    LineRig rig(config);
    rig.start(kIso14230);
    ASSERT_EQ(setConfig(rig, kIso14230, {{19, 20}}), Bytes{1});  // TIDLE 20 ms
    ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x00, 0xC1, 0x33, 0xF1, 0x81}), Bytes{1});
    const Bytes init = rig.pollUntilDone(kIso14230, 0x27, 2000);
    ASSERT_FALSE(init.empty());
    // StartCommunication is answered too late or not at all by a faulty unit.
    if (c.silent || c.lateMs > 0) {
      EXPECT_EQ(init[0], 0);
      continue;
    }
    ASSERT_EQ(init[0], 1);
    rig.passAll(kIso14230);
    const auto sent = linetest::Clock::now();
    rig.transmit(kIso14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0D});
    auto a = rig.message(kIso14230, 0x00);
    ASSERT_TRUE(a);
    EXPECT_GE(linetest::msSince(sent), 30);
    const Bytes& d = a->data;
    ASSERT_EQ(d.size(), 7u);  // 83 F1 10 41 0D 00 + checksum
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
    EXPECT_EQ(sum == d.back(), c.brokenByte < 0);
    if (c.brokenByte >= 0) {
      EXPECT_EQ(d[4], static_cast<uint8_t>(~0x0D));
    }
  }
}

}  // namespace
