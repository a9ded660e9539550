#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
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

// An independent count of a frame's bits: the frame written out as text,
// the CRC-15 by long division with the generator polynomial, stuff bits
// counted by scanning the text for runs of five.
uint32_t referenceBits(const CanFrame& f) {
  std::string bits = "0";  // start of frame
  auto put = [&](uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits += ((value >> i) & 1) ? '1' : '0';
  };
  if (f.extended) {
    put(f.id >> 18, 11);
    put(0b11, 2);
    put(f.id & 0x3FFFF, 18);
    put(0, 3);
  } else {
    put(f.id, 11);
    put(0, 3);
  }
  put(f.len, 4);
  for (int i = 0; i < f.len; ++i) put(f.data[i], 8);
  std::string rest = bits + std::string(15, '0');
  const std::string generator = "1100010110011001";  // x^15+x^14+x^10+x^8+x^7+x^4+x^3+1
  for (size_t i = 0; i + generator.size() <= rest.size(); ++i) {
    if (rest[i] == '0') continue;
    for (size_t j = 0; j < generator.size(); ++j) rest[i + j] = rest[i + j] == generator[j] ? '0' : '1';
  }
  bits += rest.substr(rest.size() - 15);
  uint32_t stuffed = 0;
  int run = 0;
  char last = 0;
  for (char b : bits) {
    run = b == last ? run + 1 : 1;
    last = b;
    if (run == 5) {
      ++stuffed;
      last = b == '0' ? '1' : '0';  // the stuff bit starts the next run
      run = 1;
    }
  }
  return static_cast<uint32_t>(bits.size()) + stuffed + 13;
}

TEST(CanBus, FrameBitsCountTheStuffBitsOfTheRealFrame) {
  // By hand: identifier 0, no data: 19 zero bits of header and a zero CRC,
  // 34 equal bits that take 6 stuff bits; 40 + 13 unstuffed tail bits.
  CanFrame zero;
  EXPECT_EQ(boxsim::can::frameBits(zero), 53u);

  std::mt19937 random(15);
  for (int i = 0; i < 2000; ++i) {
    CanFrame f;
    f.extended = i % 2 == 1;
    f.id = static_cast<uint32_t>(random()) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
    f.len = static_cast<uint8_t>(random() % 9);
    // Many runs: bytes of all zeros or all ones as often as random ones.
    for (auto& b : f.data) b = static_cast<uint8_t>(i % 3 == 0 ? random() : (i % 3 == 1 ? 0x00 : 0xFF));
    const uint32_t bits = boxsim::can::frameBits(f);
    ASSERT_EQ(bits, referenceBits(f)) << std::hex << f.id << " len " << int(f.len);
    // Never fewer than the unstuffed frame, never more than the worst case.
    const uint32_t plain = (f.extended ? 67u : 47u) + 8u * f.len;
    const uint32_t stuffable = (f.extended ? 54u : 34u) + 8u * f.len;
    ASSERT_GE(bits, plain);
    ASSERT_LE(bits, plain + (stuffable - 1) / 4);
  }
}

TEST(CanBus, FramesTakeTheirTimeOnTheWire) {
  CanBus bus("T", 125000);
  Spy spy(bus);
  const auto start = Clock::now();
  bus.flood(0x100, false, 200);  // 200 x about 115 bits at 125 kbit/s: about 185 ms
  ASSERT_TRUE(waitUntil([&] { return bus.floodDone() && spy.seen().size() == 200; }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  auto seen = spy.seen();
  ASSERT_EQ(seen.size(), 200u);
  uint64_t bits = 0;
  for (const auto& s : seen) bits += boxsim::can::frameBits(s.frame);
  EXPECT_GE(ms, static_cast<long>(bits * 1000 / 125000) - 1);
  EXPECT_LT(ms, 2000);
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

// A flood paced in frames per second, with the bus's timing off, reaches a
// node that keeps its own (the bus's) rate: changing the bus's rate to pace
// it would leave that node deaf to every frame.
TEST(CanBus, PacedFloodReachesANodeAtItsOwnRate) {
  constexpr uint32_t kFrames = 2000, kPace = 20000;  // at least 100 ms
  CanBus bus("T", 500000);
  bus.setTiming(false);
  Spy spy(bus);
  bus.setNodeRate(&spy, 500000);
  const auto start = Clock::now();
  bus.flood(0x100, false, kFrames, 8, kPace);
  ASSERT_TRUE(waitUntil([&] { return bus.floodDone() && spy.seen().size() == kFrames; }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, long{(kFrames - 1) * 1000 / kPace});
  const auto seen = spy.seen();
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ((seen[i].frame.data[2] << 8) | seen[i].frame.data[3], static_cast<int>(i));
  EXPECT_EQ(bus.errorFrames(), 0u);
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
  // Everything is queued from bus callbacks, so the queue times are bus
  // times: the contenders 100 us after the blocker took the wire (for about
  // 1.2 ms), however late this thread or the bus's thread runs.
  const uint8_t d[1] = {0};
  bus.schedule(nullptr, 0, [&] {
    bus.transmit(&blocker, CanFrame::make(0x7FF, false, d));
    bus.schedule(nullptr, 100, [&] {
      bus.transmit(&a, CanFrame::make(0x200, false, d));
      bus.transmit(&b, CanFrame::make(0x100u << 18, true, d));
      bus.transmit(&b, CanFrame::make(0x100, false, d));
    });
  });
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
