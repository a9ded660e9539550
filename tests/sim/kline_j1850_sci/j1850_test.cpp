// The box's J1850 VPW and PWM firmware against the simulated buses.
#include <gtest/gtest.h>

#include "j1850/j1850_wire.h"
#include "boxsim/simulator.h"
#include "line_rig.h"

namespace {

using namespace linetest;

constexpr uint8_t kVpw = 1;
constexpr uint8_t kPwm = 2;
constexpr uint32_t kNodeAddress = 4, kLoopback = 3;

TEST(J1850Crc, MatchesTheStandardCheckValue) {
  // SAE J1850 CRC-8 of "123456789" is 0x4B.
  const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(boxsim::j1850::crc(digits), 0x4B);
  EXPECT_TRUE(boxsim::j1850::crcOk(boxsim::j1850::withCrc(digits)));
}

TEST(J1850, VpwRequestIsAnsweredAfterTheFramesTravel) {
  LineRig rig;
  rig.start(kVpw);
  rig.passAll(kVpw);
  const auto t0 = Clock::now();
  rig.transmit(kVpw, 0, {0x68, 0x6A, 0xF1, 0x01, 0x0D});
  auto a = rig.message(kVpw, 0x00);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, (Bytes{0x48, 0x6B, 0x10, 0x41, 0x0D, 0x00}));  // no CRC to the PC
  // Request 6 bytes and answer 7 bytes with CRC at 10.4 kbit/s (~5 ms and
  // ~6 ms) and the unit's 10 ms.
  EXPECT_GE(msSince(t0), 5 + 10 + 5);
  // stamp is the end and second the start of the answer in steps of 100 us, so 50 means 5 ms;
  // seven bytes are 56 bits, about 5.4 ms at 10.4 kbit/s.
  EXPECT_GE(a->stamp - a->second, 50u);  // the answer's own ~5.8 ms on the wire
}

TEST(J1850, VpwBreakArrivesAsABreakRecord) {
  LineRig rig;
  rig.start(kVpw);
  // No pass filter is set in this test, so the break record has to arrive without one.
  rig.vehicle.vpwBreak();
  auto b = rig.message(kVpw, 0x40);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data.size(), 1u);
}

TEST(J1850, PwmReceivesFunctionalAnswersOnlyForTargetsInItsLookupTable) {
  LineRig rig;
  rig.start(kPwm);
  rig.setConfig(kPwm, {{kNodeAddress, 0xF1}});
  rig.passAll(kPwm);
  const Bytes request{0x61, 0x6A, 0xF1, 0x01, 0x00};
  const Bytes answer{0x41, 0x6B, 0x10, 0x41, 0x00, 0x88, 0x18, 0x00, 0x00};

  // passAll() already lets every message through, so only the lookup table can hold the answer
  // back. The address looked up is the answer's second byte, 0x6B.
  rig.transmit(kPwm, 0, request);
  EXPECT_FALSE(rig.message(kPwm, 0x00, 300)) << "0x6B is not in the table yet";

  ASSERT_EQ(rig.command(kPwm, 0x12, cat({u32(1), {0x6B}})), Bytes{1});
  rig.transmit(kPwm, 0, request);
  auto a = rig.message(kPwm, 0x00);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, answer);

  ASSERT_EQ(rig.command(kPwm, 0x13, cat({u32(1), {0x6B}})), Bytes{1});
  rig.transmit(kPwm, 0, request);
  EXPECT_FALSE(rig.message(kPwm, 0x00, 300)) << "deleted again";

  // The address is entered again so that the clear has something to remove; after the delete
  // above, the answer would stay away anyway.
  ASSERT_EQ(rig.command(kPwm, 0x12, cat({u32(1), {0x6B}})), Bytes{1});
  ASSERT_EQ(rig.command(kPwm, 0x11), Bytes{1});  // clear
  rig.transmit(kPwm, 0, request);
  EXPECT_FALSE(rig.message(kPwm, 0x00, 300)) << "cleared";
}

TEST(J1850, PwmLookupTableRefusesMalformedCommands) {
  LineRig rig;
  rig.start(kPwm);
  // A payload is a four-byte count followed by that many addresses, so the lone byte of the last
  // case cannot even hold the count.
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"count beyond the bytes", cat({u32(2), {0x6B}})},
      {"32 bytes", cat({u32(32), Bytes(32, 0x6B)})},
      {"no count", {0x6B}},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.command(kPwm, 0x12, c.payload), Bytes{0}) << c.name;
  // 31 addresses are taken where 32 were refused. The limit is on the count, not on distinct
  // addresses, as all of them are 0x6B.
  EXPECT_EQ(rig.command(kPwm, 0x12, cat({u32(31), Bytes(31, 0x6B)})), Bytes{1});
}

TEST(J1850, PwmReceivesFramesPhysicallyAddressedToItsNodeAddress) {
  LineRig rig;
  rig.start(kPwm);
  rig.setConfig(kPwm, {{kNodeAddress, 0xF0}});
  rig.passAll(kPwm);
  // A node of the bus addressing the box physically (Y bit), then another.
  struct Sender : boxsim::line::LineNode {
    void onTransmission(const boxsim::line::Transmission&) override {}
  } sender;
  rig.vehicle.pwm()->attach(&sender);
  for (uint8_t target : {0xF0, 0xF5}) {
    boxsim::line::Transmission t;
    // Frames on the bus carry a CRC, so a node that sends directly has to add it; the box takes it
    // off before passing the message on.
    t.bytes = boxsim::j1850::withCrc(Bytes{0xC4, target, 0x10, 0x7E});
    rig.vehicle.pwm()->transmit(&sender, t, 300);
  }
  auto a = rig.message(kPwm, 0x00);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, (Bytes{0xC4, 0xF0, 0x10, 0x7E}));
  // message() has taken the 0xF0 frame out of the queue, so a message found here would be the one
  // for 0xF5.
  EXPECT_FALSE(rig.message(kPwm, 0x00, 200)) << "not for our node";
  rig.vehicle.pwm()->detach(&sender);
}

TEST(J1850, EchoLeavesTheCrcOut) {
  LineRig rig;
  rig.start(kPwm);
  rig.setConfig(kPwm, {{kLoopback, 1}});
  // Neither a filter nor a lookup table entry is set: the echo, status 0x01, needs loopback alone.
  rig.transmit(kPwm, 0, {0x61, 0x6A, 0xF1, 0x01, 0x00});
  auto e = rig.message(kPwm, 0x01);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (Bytes{0x61, 0x6A, 0xF1, 0x01, 0x00}));
}

}  // namespace

namespace {

TEST(LineEngines, SimulatorMakesThemForTheirHandlesByDefault) {
  boxsim::Simulator sim;
  std::mutex mu;
  boxsim::FrameReceiver rx;
  std::vector<boxsim::Frame> frames;
  sim.box().setSink([&](std::span<const uint8_t> d) {
    std::lock_guard l(mu);
    rx.feed(d.data(), d.size());
    while (auto f = rx.next()) frames.push_back(*f);
  });
  for (uint8_t h : {1, 2, 3, 4, 7, 9, 29, 30}) {
    auto send = [&](uint8_t handle, uint8_t code, const linetest::Bytes& p) {
      const auto f = boxsim::encodeFrame(handle, code, p);
      sim.box().receive(f.data(), f.size());
    };
    send(0, 0x19, simtest::startPayload(h));
    // Without an engine a transmit answers 0; the line engines take it.
    send(h, 0x04, {0, 0x68, 0x6A, 0xF1, 0x01, 0x00});
    // The lock is taken only after both sends, because the sink locks the same non-recursive mutex
    // and would deadlock if receive() called it on this thread. Nothing waits here, so the answer
    // has to be in frames by the time receive() returns.
    std::lock_guard l(mu);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().handle, h);
    EXPECT_EQ(frames.back().code, 0x04);
    EXPECT_EQ(frames.back().payload, linetest::Bytes{1}) << "handle " << int(h);
  }
  // The sink refers to mu, rx and frames, which are declared after sim and so destroyed before it;
  // removing the sink keeps the box from calling into them.
  sim.box().setSink(nullptr);
}

}  // namespace
