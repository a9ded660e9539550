// The raw CAN firmware channel driven with command frames.
#include <gtest/gtest.h>

#include <thread>

#include "sim/can/can_rig.h"

using cantest::Bytes;
using cantest::cat;
using cantest::Msg;
using cantest::Rig;
using cantest::Spy;
using cantest::u32;
namespace code = boxsim::code;

namespace {

constexpr uint8_t kCan = 5;
constexpr uint32_t kLoopback = 3, kDataRate = 1, kPins = 0x8001, kIsoBs = 0x1E;

Bytes le(uint32_t id) { return u32(id); }

// Transmit payload: flags, identifier (plain layout), data, trailer.
Bytes rawTx(uint32_t id, const Bytes& data, uint8_t flags = 0) {
  return cat({{flags}, le(id), data, {static_cast<uint8_t>(data.size())}});
}

// Pass or block filter on an 11-bit identifier with an identifier mask.
void filter(Rig& rig, uint8_t index, uint32_t pattern, uint32_t mask, uint8_t type) {
  ASSERT_EQ(rig.command(kCan, code::kFilterPattern, cat({{index, 0}, le(pattern)}))[0], 1);
  // Plain layout mask: byte 3, byte 2 | F8, FF, FF.
  ASSERT_EQ(rig.command(kCan, code::kFilterMask,
                        {index, 0x80, static_cast<uint8_t>(mask), static_cast<uint8_t>((mask >> 8) | 0xF8), 0xFF, 0xFF})[0],
            1);
  ASSERT_EQ(rig.command(kCan, code::kEnableFilter, {index, type})[0], 1);
}

const Bytes kObdSpeed{0x02, 0x01, 0x0D, 0, 0, 0, 0, 0};

TEST(CanChannel, FunctionalRequestEchoedAndAnsweredByTwoUnits) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  ASSERT_EQ(rig.setConfig(kCan, {{kLoopback, 1}}), 1);
  filter(rig, 0, 0x7E8, 0x7F8, 1);  // 7E8..7EF
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x7DF, kObdSpeed)), Bytes{1});
  auto msgs = rig.waitCount(kCan, 3);
  ASSERT_EQ(msgs.size(), 3u);
  // The echo first (status 1), then the answers in arbitration order; the
  // units pad with AA; the trailer is the data length.
  EXPECT_EQ(msgs[0].status, 1);
  EXPECT_EQ(msgs[0].data, cat({le(0x7DF), kObdSpeed, {8}}));
  const Bytes answer{0x03, 0x41, 0x0D, 0x32, 0xAA, 0xAA, 0xAA, 0xAA, 8};
  EXPECT_EQ(msgs[1].status, 0);
  EXPECT_EQ(msgs[1].data, cat({le(0x7E8), answer}));
  EXPECT_EQ(msgs[2].data, cat({le(0x7E9), answer}));
  EXPECT_LE(msgs[1].timestamp, msgs[2].timestamp);
  EXPECT_TRUE(rig.settle(kCan, 100).empty());  // the 29-bit unit stays silent
}

TEST(CanChannel, FiltersPassBlockAndDefaultToNothing) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  // Without a pass filter nothing is received.
  ASSERT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x7DF, kObdSpeed))[0], 1);
  EXPECT_TRUE(rig.settle(kCan, 150).empty());

  filter(rig, 0, 0x7E8, 0x7F8, 1);
  filter(rig, 1, 0x7E9, 0x7FF, 2);  // block wins over pass
  ASSERT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x7DF, kObdSpeed))[0], 1);
  auto msgs = rig.settle(kCan, 200);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Bytes(msgs[0].data.begin(), msgs[0].data.begin() + 4), le(0x7E8));

  // A data-byte pattern: only answers whose first byte is 0x10 pass.
  ASSERT_EQ(rig.command(kCan, code::kClearMsgFilters)[0], 1);
  ASSERT_EQ(rig.command(kCan, code::kFilterPattern, cat({{0, 0}, le(0x7E8), {0x10}}))[0], 1);
  ASSERT_EQ(rig.command(kCan, code::kFilterMask, {0, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF})[0], 1);
  ASSERT_EQ(rig.command(kCan, code::kEnableFilter, {0, 1})[0], 1);
  ASSERT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x7DF, kObdSpeed))[0], 1);
  EXPECT_TRUE(rig.settle(kCan, 150).empty());
  // Stopping an unknown filter fails; a known one succeeds.
  EXPECT_EQ(rig.command(kCan, code::kStopFilter, {7})[0], 0);
  EXPECT_EQ(rig.command(kCan, code::kStopFilter, {0})[0], 1);
}

TEST(CanChannel, IdentifierLayoutFollowsTheBoard) {
  struct Case {
    uint8_t board;
    Bytes id7df;
  };
  for (const Case& c : {Case{42, {0xDF, 0x07, 0, 0}}, Case{10, {0x00, 0x00, 0xFB, 0xE0}}}) {
    SCOPED_TRACE(int(c.board));
    boxsim::BoxConfig config;
    config.boardNumber = c.board;
    Rig rig(config);
    ASSERT_EQ(rig.start(kCan), 1);
    ASSERT_EQ(rig.setConfig(kCan, {{kLoopback, 1}}), 1);
    Spy spy(rig.bus());
    ASSERT_EQ(rig.command(kCan, code::kTransmit, cat({{0}, c.id7df, kObdSpeed, {8}}))[0], 1);
    auto echo = rig.waitCount(kCan, 1);
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(echo[0].data, cat({c.id7df, kObdSpeed, {8}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the spy hears it after the box
    ASSERT_FALSE(spy.seen().empty());
    EXPECT_EQ(spy.seen()[0].frame.id, 0x7DFu);
  }
}

TEST(CanChannel, MalformedTransmitIsRefused) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  EXPECT_EQ(rig.command(kCan, code::kTransmit, {0, 1, 2}), Bytes{0});
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x7DF, Bytes(9, 0))), Bytes{0});
  EXPECT_EQ(rig.command(kCan, code::kReceivePoll), (Bytes{0xEE, 0xEE}));
}

TEST(CanChannel, DeviceTransmitBufferFullIsAnsweredWithTwo) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  rig.sim.can().faults().txBufferFullAnswers = 2;
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, {1})), Bytes{2});
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, {1})), Bytes{2});
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, {1})), Bytes{1});

  // A real full buffer: at 10 kbit/s the frames pile up in the box.
  ASSERT_EQ(rig.setConfig(kCan, {{kDataRate, 10000}}), 1);
  int full = 0;
  for (int i = 0; i < 80; ++i)
    if (rig.command(kCan, code::kTransmit, rawTx(0x123, Bytes(8, 0)))[0] == 2) ++full;
  EXPECT_GE(full, 80 - 64);
}

TEST(CanChannel, BlockingTransmitReportsWhenSent) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  rig.sim.can().bus("CAN1")->setBitRate(10000);  // a slow vehicle: 13 ms per frame
  ASSERT_EQ(rig.setConfig(kCan, {{kDataRate, 10000}}), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, Bytes(8, 0)))[0], 1);
  ASSERT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, Bytes(8, 0), 0x80))[0], 1);
  EXPECT_EQ(rig.command(kCan, code::kStatusPoll), Bytes{0});  // still queued
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Bytes status;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = rig.command(kCan, code::kStatusPoll);
  } while (status == Bytes{0} && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(status, Bytes{2});
}

TEST(CanChannel, PeriodicMessageAtItsIntervalUntilStopped) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  Spy spy(rig.bus());
  // slot, interval 20 ms, identifier, data, trailer
  ASSERT_EQ(rig.command(kCan, code::kStartPeriodic, cat({{3, 20, 0}, le(0x3E0), {0x02, 0x3E, 0x80}, {3}}))[0], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const size_t n = spy.on(0x3E0).size();
  EXPECT_GE(n, 12u);
  EXPECT_LE(n, 24u);
  EXPECT_EQ(spy.on(0x3E0)[0].frame.len, 3);
  EXPECT_EQ(rig.command(kCan, code::kStopPeriodic, {3})[0], 1);
  EXPECT_EQ(rig.command(kCan, code::kStopPeriodic, {3})[0], 0);  // gone
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t after = spy.on(0x3E0).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(spy.on(0x3E0).size(), after);
  // Interval 0 is refused.
  EXPECT_EQ(rig.command(kCan, code::kStartPeriodic, cat({{4, 0, 0}, le(0x3E0), {1}, {1}}))[0], 0);
}

TEST(CanChannel, PeriodicStopsWithTheProtocolAndTheSoftReset) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  Spy spy(rig.bus());
  ASSERT_EQ(rig.command(kCan, code::kStartPeriodic, cat({{1, 10, 0}, le(0x101), {1}, {1}}))[0], 1);
  ASSERT_EQ(rig.command(0, code::kSoftReset)[0], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const size_t n = spy.on(0x101).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(spy.on(0x101).size(), n);
}

TEST(CanChannel, ConfigurationIsCheckedAsAWhole) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  EXPECT_EQ(rig.command(kCan, code::kGetConfig, cat({u32(kDataRate), u32(0), u32(kLoopback), u32(7)})),
            cat({u32(kDataRate), u32(500000), u32(kLoopback), u32(0)}));
  // The rate is the controller's own: the vehicle's bus keeps its rate.
  ASSERT_EQ(rig.setConfig(kCan, {{kDataRate, 250000}}), 1);
  EXPECT_EQ(rig.bus().bitRate(), 500000u);
  auto rate = [&] { return rig.command(kCan, code::kGetConfig, cat({u32(kDataRate), u32(0)})); };
  EXPECT_EQ(rate(), cat({u32(kDataRate), u32(250000)}));
  // A bad value anywhere in the list changes nothing.
  EXPECT_EQ(rig.setConfig(kCan, {{kDataRate, 125000}, {kLoopback, 2}}), 2);
  EXPECT_EQ(rate(), cat({u32(kDataRate), u32(250000)}));
  EXPECT_EQ(rig.setConfig(kCan, {{kIsoBs, 8}}), 2);  // an ISO 15765 parameter on raw CAN
  EXPECT_EQ(rig.setConfig(kCan, {{kPins, 0x0606}}), 3);
  EXPECT_EQ(rig.setConfig(kCan, {{kPins, 0x0E06}}), 1);
  EXPECT_EQ(rig.sim.box().channelConfig(kCan, kPins), 0x0E06u);
}

TEST(CanChannel, ControllerIoctls) {
  Rig rig;
  ASSERT_EQ(rig.start(kCan), 1);
  EXPECT_EQ(rig.command(kCan, code::kReadErrorRegisters), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(rig.command(kCan, code::kSetBitTiming, {0x1C, 0x00}), Bytes{1});
  EXPECT_EQ(rig.command(kCan, code::kSetBitTiming, {0x1C}), Bytes{0});
  EXPECT_EQ(rig.command(kCan, code::kSelectPhysicalLayer, {1}), Bytes{1});
  EXPECT_EQ(rig.command(kCan, code::kSwitchSwcSpeed, {1}), Bytes{0});  // not single-wire
  // Listen-only: the mode shows in the registers and transmits are refused.
  EXPECT_EQ(rig.command(kCan, code::kSetControllerMode, {1}), Bytes{1});
  EXPECT_EQ(rig.command(kCan, code::kReadErrorRegisters), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(rig.command(kCan, code::kTransmit, rawTx(0x123, {1})), Bytes{0});
}

}  // namespace
