/*
 * Checks how the simulated box answers commands on a protocol channel, with and without an engine
 * behind it. Each test sends a command through a rig and compares the returned bytes with a
 * complete expected frame. A channel has to be started on handle 0 before its own handle accepts
 * commands; its settings last until the protocol is stopped. Where an engine is installed it is
 * asked first, and what it does not handle falls back to the box's own answers.
 */
#include <gtest/gtest.h>

#include "boxsim/box.h"
#include "boxsim/codes.h"
#include "sim/sim_test_util.h"

using simtest::Bytes;
using simtest::cat;
using simtest::frame;
using simtest::Rig;
using simtest::u32;
namespace code = boxsim::code;

namespace {

constexpr uint8_t kHandle = 6;

struct StartedRig : Rig {
  // The protocol is started in the constructor, so a test can use the handle at once. The start
  // command itself goes to handle 0, which is the box and not a channel.
  StartedRig() { command(0, code::kStartProtocol, simtest::startPayload(kHandle)); }
  Bytes channel(uint8_t c, const Bytes& payload = {}) { return command(kHandle, c, payload); }
};

TEST(BoxChannel, NeutralCommandsAnswerSuccess) {
  StartedRig rig;
  for (uint8_t c : {code::kClearTxBuffer, code::kClearRxBuffer, code::kClearPeriodicMsgs,
                    code::kClearMsgFilters, code::kExecProtocol}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(rig.channel(c), frame(kHandle, c, {1}));
  }
  EXPECT_TRUE(rig.box.channelExecuting(kHandle));
  // Transmit status poll with nothing pending: transmitted.
  EXPECT_EQ(rig.channel(code::kStatusPoll), frame(kHandle, code::kStatusPoll, {2}));
  // The receive poll awaits no answer.
  EXPECT_TRUE(rig.channel(code::kReceivePoll).empty());
  // A protocol-specific command without a protocol engine fails visibly.
  EXPECT_EQ(rig.channel(code::kTransmit, {0, 0, 0x07, 0xDF}), frame(kHandle, code::kTransmit, {0}));
}

TEST(BoxChannel, CommandsOnHandleNotStartedFail) {
  Rig rig;
  // Handle 9 was never started. Commands that expect an answer get 0 for failure, while the
  // receive poll stays silent as it does on a started channel.
  EXPECT_EQ(rig.command(9, code::kClearRxBuffer), frame(9, code::kClearRxBuffer, {0}));
  EXPECT_EQ(rig.command(9, code::kSetConfig, cat({u32(1), u32(500000)})), frame(9, code::kSetConfig, {0}));
  EXPECT_TRUE(rig.command(9, code::kReceivePoll).empty());
}

TEST(BoxChannel, SetConfigStoresPairsGetConfigReturnsThem) {
  StartedRig rig;
  EXPECT_EQ(rig.channel(code::kSetConfig, cat({u32(1), u32(500000), u32(0x0A), u32(8)})),
            frame(kHandle, code::kSetConfig, {1}));
  EXPECT_EQ(rig.box.channelConfig(kHandle, 1), 500000u);
  // Order of the request is kept; a parameter never set reads 0.
  EXPECT_EQ(rig.channel(code::kGetConfig, cat({u32(0x0A), u32(0), u32(0x99), u32(0), u32(1), u32(0)})),
            frame(kHandle, code::kGetConfig,
                  cat({u32(0x0A), u32(8), u32(0x99), u32(0), u32(1), u32(500000)})));
  // Malformed lists: SET answers "value out of range" (2), GET fails.
  EXPECT_EQ(rig.channel(code::kSetConfig, {1, 2, 3}), frame(kHandle, code::kSetConfig, {2}));
  EXPECT_EQ(rig.channel(code::kGetConfig, {1, 2, 3}), frame(kHandle, code::kGetConfig, {0}));
  EXPECT_EQ(rig.box.channelConfig(kHandle, 1), 500000u);
}

TEST(BoxChannel, StoppingTheProtocolForgetsItsState) {
  StartedRig rig;
  rig.channel(code::kSetConfig, cat({u32(1), u32(250000)}));
  rig.command(0, code::kStopProtocol, {kHandle});
  // No value at all, which is different from 0: over the wire both would read as 0, so the box is
  // asked directly.
  EXPECT_FALSE(rig.box.channelConfig(kHandle, 1).has_value());
  rig.command(0, code::kStartProtocol, simtest::startPayload(kHandle));
  EXPECT_FALSE(rig.box.channelConfig(kHandle, 1).has_value());
}

// An engine that takes the transmit command (echoing the message as a
// vehicle message) and refuses one SET_CONFIG parameter.
class EchoEngine : public boxsim::ProtocolEngine {
 public:
  // The counter belongs to the test and must outlive the engine, whose destructor adds to it.
  explicit EchoEngine(int* destroyed) : destroyed_(destroyed) {}
  ~EchoEngine() override { ++*destroyed_; }
  // Handled means that the engine has sent the answer itself; NotHandled leaves the command to the
  // box.
  Outcome onCommand(const boxsim::Frame& f, boxsim::ChannelState& s, boxsim::BoxOutput& out) override {
    if (f.code == code::kTransmit) {
      const uint8_t ok[1] = {1};
      out.sendFrame(s.info.handle, f.code, ok);
      boxsim::VehicleMessage m;
      m.status = 1;
      m.timestamp = 10;
      m.secondTimestamp = 20;
      m.data = f.payload;
      out.sendVehicleMessage(s.info.handle, m);
      return Outcome::Handled;
    }
    // Numbers are sent low byte first, so byte 0 is enough to recognise parameter 0x42. The size
    // is checked before that byte is read.
    if (f.code == code::kSetConfig && f.payload.size() >= 4 && f.payload[0] == 0x42) {
      const uint8_t outOfRange[1] = {2};
      out.sendFrame(s.info.handle, f.code, outOfRange);
      return Outcome::Handled;
    }
    return Outcome::NotHandled;
  }
  std::optional<uint16_t> resourceBits() const override { return 0x4000; }

 private:
  int* destroyed_;
};

TEST(BoxChannel, EngineTakesItsCommandsAndLeavesTheRest) {
  Rig rig;
  int destroyed = 0;
  boxsim::ChannelInfo seen;
  // For handle 3 the factory returns no engine and sets the result to 3. The start is then
  // answered with that code and the handle does not appear among the started ones.
  rig.box.setEngineFactory([&](const boxsim::ChannelInfo& info, boxsim::BoxOutput&, uint8_t* result) {
    seen = info;
    if (info.handle == 3) {
      *result = 3;
      return std::unique_ptr<boxsim::ProtocolEngine>();
    }
    return std::unique_ptr<boxsim::ProtocolEngine>(new EchoEngine(&destroyed));
  });
  EXPECT_EQ(rig.command(0, code::kStartProtocol, simtest::startPayload(5, 0x100, 1)),
            frame(0, code::kStartProtocol, {1}));
  EXPECT_EQ(seen.handle, 5);
  EXPECT_EQ(seen.connectFlags, 0x100u);
  EXPECT_TRUE(seen.pinSwitched);
  EXPECT_EQ(rig.command(0, code::kStartProtocol, simtest::startPayload(3)), frame(0, code::kStartProtocol, {3}));
  EXPECT_EQ(rig.box.startedHandles(), (std::vector<uint8_t>{5}));

  const Bytes msg{0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00};
  // The answer to the command comes before the echoed message. That one carries the status byte,
  // the two times 10 and 20 and the seven message bytes: 1 + 4 + 4 + 7 = 16 bytes.
  EXPECT_EQ(rig.command(5, code::kTransmit, msg),
            cat({frame(5, code::kTransmit, {1}),
                 frame(5, 0x05, cat({{1}, u32(10), u32(20), msg}))}));
  EXPECT_EQ(rig.command(5, code::kSetConfig, cat({u32(0x42), u32(1)})), frame(5, code::kSetConfig, {2}));
  // The engine returns NotHandled for parameter 1, so the box stores it and answers success.
  EXPECT_EQ(rig.command(5, code::kSetConfig, cat({u32(0x01), u32(1)})), frame(5, code::kSetConfig, {1}));
  // The engine's 0x4000 as four bytes, lowest first.
  EXPECT_EQ(rig.command(0, code::kGetUsedResources), frame(0, code::kGetUsedResources, {0x00, 0x40, 0, 0}));

  // A soft reset has to drop the channel together with its engine, which the destructor's count of
  // 1 confirms.
  rig.command(0, code::kSoftReset);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
