// The box's SCI firmware against the simulated SCI line.
#include <gtest/gtest.h>

#include "line_rig.h"

namespace {

using namespace linetest;

constexpr uint8_t kSciAEngine = 7;
constexpr uint8_t kSciBEngine = 9;
constexpr uint8_t kFullDuplex = 0x04, kTxVoltage = 0x08;

TEST(Sci, ExchangeInFullAndHalfDuplex) {
  LineRig rig;
  rig.start(kSciAEngine);
  rig.passAll(kSciAEngine);
  const Bytes answer{0x41, 0x05, 0x82, 0xC8};  // 90 degC, sum checksum

  const auto t0 = Clock::now();
  rig.transmit(kSciAEngine, kFullDuplex, {0x01, 0x05});
  auto a = rig.message(kSciAEngine, 0x00);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, answer);
  // 2 + 4 bytes of 10 bits at 7812.5 baud (~7.7 ms) and the unit's 10 ms.
  EXPECT_GE(msSince(t0), 17);

  rig.transmit(kSciAEngine, 0, {0x01, 0x05});  // SCI_MODE set: half duplex, echoed
  a = rig.message(kSciAEngine, 0x00);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, cat({{0x01, 0x05}, answer}));
  EXPECT_EQ(rig.vehicle.sciUnits()[0]->halfDuplexRequests(), 1u);
}

TEST(Sci, VoltageFlagReachesTheUnit) {
  LineRig rig;
  rig.start(kSciAEngine);
  rig.passAll(kSciAEngine);
  rig.transmit(kSciAEngine, kFullDuplex | kTxVoltage, {0x01, 0x0D});
  ASSERT_TRUE(rig.message(kSciAEngine, 0x00));
  EXPECT_EQ(rig.vehicle.sciUnits()[0]->voltageRequests(), 1u);
}

TEST(Sci, EachChannelHearsOnlyItsOwnUnit) {
  LineRig rig;
  rig.start(kSciAEngine);
  rig.start(kSciBEngine);
  rig.passAll(kSciAEngine);
  rig.passAll(kSciBEngine);
  rig.transmit(kSciBEngine, kFullDuplex, {0x01, 0x0D});
  EXPECT_TRUE(rig.message(kSciBEngine, 0x00));
  EXPECT_FALSE(rig.message(kSciAEngine, 0x00, 200));
}

TEST(Sci, BreakArrivesAsABreakRecord) {
  LineRig rig;
  rig.start(kSciAEngine);
  rig.vehicle.sciBreak();
  auto b = rig.message(kSciAEngine, 0x80);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data.size(), 1u);
}

// The line carries bytes at the configured rate: an exchange never takes less
// than its bytes need on the wire. (Only lower bounds: upper bounds would
// measure the machine's load, not the model.)
TEST(Sci, ExchangeTakesAtLeastTheWireTimeOfItsRate) {
  struct Case {
    uint32_t rate;
    uint32_t minStamps;  // 100 us units for 4 bytes of 10 bits
  };
  for (Case c : {Case{7812, 51}, Case{62500, 6}}) {
    LineRig rig;
    rig.start(kSciAEngine);
    rig.setConfig(kSciAEngine, {{1, c.rate}});
    rig.passAll(kSciAEngine);
    rig.transmit(kSciAEngine, kFullDuplex, {0x01, 0x05});
    auto a = rig.message(kSciAEngine, 0x00);
    ASSERT_TRUE(a) << c.rate;
    EXPECT_GE(a->stamp - a->second, c.minStamps) << c.rate;
  }
}

}  // namespace
