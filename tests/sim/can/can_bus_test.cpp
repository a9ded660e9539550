#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>
#include <thread>

#include "can/can_bus.h"
#include "can/isotp.h"
#include "sim/can/can_rig.h"

using boxsim::can::CanBus;
using boxsim::can::CanFrame;
using cantest::Spy;

namespace {

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& cond, uint32_t ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Node : boxsim::can::CanNode {
  void onCanFrame(const CanFrame&) override {}
  void onCanTransmitted(const CanFrame&) override { ++sent; }
  std::atomic<int> sent{0};
};

TEST(CanBus, FrameBitsFollowTheStandardLayout) {
  struct Case {
    bool extended;
    uint8_t len;
    uint32_t bits;
  };
  // Fixed fields 47 (11-bit) / 67 (29-bit), data, stuffing about 1 in 5.
  for (const Case c : {Case{false, 8, 130}, Case{false, 0, 53}, Case{true, 8, 154}, Case{true, 0, 77}}) {
    CanFrame f;
    f.extended = c.extended;
    f.len = c.len;
    EXPECT_EQ(boxsim::can::frameBits(f), c.bits) << c.extended << " " << int(c.len);
  }
}

TEST(CanBus, FramesTakeTheirTimeOnTheWire) {
  CanBus bus("T", 125000);
  Spy spy(bus);
  const auto start = Clock::now();
  bus.flood(0x100, false, 200);  // 200 x 130 bits at 125 kbit/s = 208 ms
  ASSERT_TRUE(waitUntil([&] { return bus.floodDone() && spy.seen().size() == 200; }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2000);
  auto seen = spy.seen();
  ASSERT_EQ(seen.size(), 200u);
  // The counter in the first bytes keeps the order.
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ((seen[i].frame.data[2] << 8) | seen[i].frame.data[3], static_cast<int>(i));
}

TEST(CanBus, TimingOffPassesFramesAtOnce) {
  CanBus bus("T", 10000);  // 10 kbit/s would take 13 s for 1000 frames
  bus.setTiming(false);
  Spy spy(bus);
  bus.flood(0x100, false, 1000);
  ASSERT_TRUE(waitUntil([&] { return bus.floodDone() && spy.seen().size() == 1000; }, 3000));
  EXPECT_EQ(spy.seen().size(), 1000u);
  EXPECT_EQ(bus.framesOnWire(), 1000u);
}

TEST(CanBus, LowestIdentifierWinsArbitration) {
  CanBus bus("T", 50000);
  Spy spy(bus);
  Node a, b, blocker;
  bus.attach(&a);
  bus.attach(&b);
  bus.attach(&blocker);
  // While one frame holds the wire, both wait; then 0x100 beats 0x200
  // although it was queued later, and a standard 0x100 beats an extended one.
  const uint8_t d[1] = {0};
  bus.transmit(&blocker, CanFrame::make(0x7FF, false, d));
  bus.transmit(&a, CanFrame::make(0x200, false, d));
  bus.transmit(&b, CanFrame::make(0x100u << 18, true, d));
  bus.transmit(&b, CanFrame::make(0x100, false, d));
  ASSERT_TRUE(waitUntil([&] { return spy.seen().size() == 4; }));
  auto s = spy.seen();
  EXPECT_EQ(s[0].frame.id, 0x7FFu);
  // b's queue is in order: its extended frame goes first and wins over 0x200.
  EXPECT_TRUE(s[1].frame.extended);
  EXPECT_EQ(s[2].frame.id, 0x100u);
  EXPECT_EQ(s[3].frame.id, 0x200u);
  EXPECT_EQ(a.sent + b.sent + blocker.sent, 4);
  bus.detach(&a);
  bus.detach(&b);
  bus.detach(&blocker);
}

TEST(CanBus, DetachDropsTimersAndQueuedFrames) {
  CanBus bus("T", 10000);
  Spy spy(bus);
  Node n;
  bus.attach(&n);
  std::atomic<int> fired{0};
  bus.schedule(&n, 20000, [&] { ++fired; });
  const uint8_t d[8] = {};
  for (int i = 0; i < 20; ++i) bus.transmit(&n, CanFrame::make(0x10, false, d));  // 260 ms of wire
  bus.detach(&n);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 0);
  EXPECT_LE(spy.seen().size(), 1u);  // at most the frame that was on the wire
  EXPECT_EQ(bus.queued(&n), 0u);
}

// A node whose rate differs from the others' meets what a real controller
// meets: its frames are never taken, the error counters climb, and it goes
// bus-off when others flag its frames, error passive when it is alone.
TEST(CanBus, RateMismatchLeadsToErrorFramesAndBusOff) {
  using Mode = boxsim::can::CanErrorState::Mode;
  struct Sender : Node {
    void onCanBusOff() override { ++busOff; }
    std::atomic<int> busOff{0};
  };
  struct Case {
    const char* what;
    uint32_t senderRate;
    bool listener;  // a node at the bus's rate (500 kbit/s)
    int delivered;
    Mode mode;
    uint32_t tec;
  };
  for (const Case c : {Case{"same rate", 0, true, 1, Mode::ErrorActive, 0},
                       Case{"within tolerance", 502000, true, 1, Mode::ErrorActive, 0},
                       Case{"wrong rate, flagged", 250000, true, 0, Mode::BusOff, 256},
                       Case{"alone", 250000, false, 0, Mode::ErrorPassive, 128}}) {
    SCOPED_TRACE(c.what);
    CanBus bus("T", 500000);
    Sender sender;
    bus.attach(&sender);
    bus.setNodeRate(&sender, c.senderRate);
    std::unique_ptr<Spy> spy;
    if (c.listener) spy = std::make_unique<Spy>(bus);
    bus.transmit(&sender, CanFrame::make(0x7E0, false, std::vector<uint8_t>{2, 1, 0x0D}));
    if (c.mode == Mode::BusOff) {
      ASSERT_TRUE(waitUntil([&] { return sender.busOff == 1; }));
    }
    if (c.mode == Mode::ErrorPassive) {
      ASSERT_TRUE(waitUntil([&] { return bus.errorState(&sender).transmitErrors >= 128; }));
    }
    if (c.delivered) {
      ASSERT_TRUE(waitUntil([&] { return sender.sent == 1; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a retry would be seen by now
    const auto e = bus.errorState(&sender);
    EXPECT_EQ(e.mode(), c.mode);
    EXPECT_EQ(e.transmitErrors, c.tec);
    EXPECT_EQ(sender.sent, c.delivered);
    if (spy) {
      EXPECT_EQ(static_cast<int>(spy->seen().size()), c.delivered);
    }
    if (c.mode == Mode::BusOff) {
      // 32 error frames; the listener counted each as a receive error.
      EXPECT_EQ(bus.errorFrames(), 32u);
      EXPECT_EQ(bus.errorState(spy.get()).receiveErrors, 32u);
      // A bus-off node sends nothing until its controller is set up again.
      bus.transmit(&sender, CanFrame::make(0x7E0, false, std::vector<uint8_t>{1}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(bus.errorFrames(), 32u);
      bus.recover(&sender);
      bus.setNodeRate(&sender, 0);
      EXPECT_EQ(bus.errorState(&sender).mode(), Mode::ErrorActive);
      bus.transmit(&sender, CanFrame::make(0x7E0, false, std::vector<uint8_t>{1}));
      EXPECT_TRUE(waitUntil([&] { return sender.sent == 1; }));
    }
    bus.detach(&sender);
  }
}

TEST(IsoTp, SeparationTimeBytes) {
  struct Case {
    uint8_t stmin;
    uint32_t us;
  };
  for (const Case c : {Case{0, 0}, Case{0x7F, 127000}, Case{0x0A, 10000}, Case{0xF1, 100},
                       Case{0xF9, 900}, Case{0x80, 127000}, Case{0xFA, 127000}, Case{0xF0, 127000}})
    EXPECT_EQ(boxsim::can::isotp::separationTimeUs(c.stmin), c.us) << int(c.stmin);
}

}  // namespace
