// CAN and ISO 15765 flows end to end: passthru32.so loaded as an application
// loads it, linknet.so as the data link layer, and the box simulator with its
// CAN firmware and simulated vehicle on a loopback TCP port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "support/CanListener.h"
#include "support/SimDeviceTest.h"

namespace {

using namespace testenv;

// Each test gets a fresh box and session from SetUp, opens a channel with connect, installs a
// filter, then writes a request and polls with readUntil until a predicate matches. seen_ comes
// from the base fixture and holds the messages read on the way, so a test can also check what
// arrived before the answer.
class ProtocolFlows : public testenv::SimDeviceTest {
 protected:
  // Board 32 has the second CAN controller for both pin-switched protocols.
  static constexpr uint8_t kBoard = 32;

  // The base must be set up before startAndOpen uses it. The wrapper is needed because a fatal
  // assertion inside a helper returns from that helper alone; here it also ends SetUp, and gtest
  // then skips the test body.
  void SetUp() override {
    SimDeviceTest::SetUp();
    boxsim::BoxConfig config;
    config.boardNumber = kBoard;
    ASSERT_NO_FATAL_FAILURE(startAndOpen(config));
  }

  // Sends a list of one parameter. The expected code is an argument so that refused settings go
  // through the same path; a mismatch is recorded but does not stop the test.
  void setConfig(uint32_t channel, uint32_t parameter, uint32_t value, int32_t expect = 0) {
    SCONFIG cfg{parameter, value};
    SCONFIG_LIST list{1, &cfg};
    EXPECT_EQ(api_->Ioctl(channel, SET_CONFIG, &list, nullptr), expect) << api_->lastError();
  }

  // The all-ones mask covers just the four identifier bytes, so one identifier passes whatever its
  // data. Failure shows through the EXPECT, not the return value, because 0 is also a real filter
  // id.
  uint32_t passFilter(uint32_t channel, uint32_t protocol, uint32_t id, uint32_t flags = 0) {
    PASSTHRU_MSG mask = msgOf(protocol, flags, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = msgOf(protocol, flags, idBytes(id));
    uint32_t filter = 0;
    EXPECT_EQ(api_->StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0)
        << api_->lastError();
    return filter;
  }

  // Here rx is the identifier the unit answers on and tx the one the flow control goes out on. The
  // code is returned unchecked so that callers can expect a refusal. Give rxAddr and txAddr
  // together or not at all: txAddr is dereferenced whenever rxAddr is set.
  int32_t flowControlFilter(uint32_t channel, uint32_t protocol, uint32_t rx, uint32_t tx,
                            uint32_t flags = 0, std::optional<uint8_t> rxAddr = {},
                            std::optional<uint8_t> txAddr = {}, uint32_t* filterId = nullptr) {
    Bytes mask = {0xFF, 0xFF, 0xFF, 0xFF}, pattern = idBytes(rx), fc = idBytes(tx);
    // Extended addressing adds a fifth byte to all three messages. With rx 0x640, tx 0x6F1 and
    // addresses F1 and 40, the pattern is 00 00 06 40 F1 and the flow control 00 00 06 F1 40.
    if (rxAddr) {
      mask.push_back(0xFF);
      pattern.push_back(*rxAddr);
      fc.push_back(*txAddr);
    }
    PASSTHRU_MSG m = msgOf(protocol, flags, mask), p = msgOf(protocol, flags, pattern),
                 f = msgOf(protocol, flags, fc);
    uint32_t id = 0;
    const int32_t rc = api_->StartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, &id);
    // Written on failure too, so check the returned code before using the id.
    if (filterId) *filterId = id;
    return rc;
  }

  // A received (not echoed, not indication) message whose data start with prefix.
  static std::function<bool(const PASSTHRU_MSG&)> received(const Bytes& prefix) {
    // The prefix is captured by value because callers pass temporaries, which are gone by the time
    // the predicate runs.
    return [prefix](const PASSTHRU_MSG& m) {
      // The size test comes before the comparison: Data is a fixed buffer, and bytes beyond
      // DataSize are not part of the message.
      return (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && m.DataSize >= prefix.size() &&
             std::equal(prefix.begin(), prefix.end(), m.Data);
    };
  }

};

TEST_F(ProtocolFlows, CanRequestThroughAPassFilterAndEchoWithLoopback) {
  const uint32_t ch = connect(CAN);
  passFilter(ch, CAN, 0x7E8);
  // Four identifier bytes, then the raw frame: 02 is the length of the request, 01 0D asks for the
  // vehicle speed, and zeros fill the eight data bytes. 7DF is the functional address, so more
  // than one unit may answer.
  const PASSTHRU_MSG request = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  auto answer = readUntil(ch, received({0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0D}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, CAN);
  EXPECT_EQ(answer->DataSize, 12u);
  EXPECT_EQ(answer->Data[7], 0x32);  // 50 km/h
  EXPECT_EQ(answer->RxStatus, 0u);
  // The transmission's answer of the second unit (7E9) does not pass.
  for (const PASSTHRU_MSG& m : seen_) EXPECT_NE(m.Data[3], 0xE9);

  setConfig(ch, LOOPBACK, 1);
  seen_.clear();
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  // received() rejects anything marked TX_MSG_TYPE, so the echo needs a predicate of its own.
  auto echo = readUntil(ch, [](const PASSTHRU_MSG& m) { return (m.RxStatus & TX_MSG_TYPE) != 0; });
  ASSERT_TRUE(echo);
  EXPECT_EQ(dataOf(*echo), dataOf(request));
  EXPECT_TRUE(readUntil(ch, received({0, 0, 0x07, 0xE8})));
  EXPECT_EQ(api_->Disconnect(ch), 0);
}

TEST_F(ProtocolFlows, CanTwentyNineBitRequest) {
  const uint32_t ch = connect(CAN, CAN_29BIT_ID);
  // The 29-bit flag is given to the filter and the message as well as to the channel. The answer's
  // identifier swaps the last two address bytes: 18DA10F1 out, 18DAF110 back.
  passFilter(ch, CAN, 0x18DAF110, CAN_29BIT_ID);
  ASSERT_EQ(write(ch, msgOf(CAN, CAN_29BIT_ID,
                            {0x18, 0xDA, 0x10, 0xF1, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0})),
            0)
      << api_->lastError();
  auto answer = readUntil(ch, received({0x18, 0xDA, 0xF1, 0x10, 0x03, 0x41, 0x0D}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RxStatus, CAN_29BIT_ID_RX);
  // An 11-bit message on a 29-bit connection is refused before anything is sent.
  EXPECT_EQ(write(ch, msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x01})), int32_t(ERR_INVALID_MSG));
  EXPECT_EQ(api_->lastError(), "CAN : invalid Messageformat");
}

TEST_F(ProtocolFlows, IsoVinRequestWithFlowControlFilter) {
  const uint32_t ch = connect(ISO15765);
  // Without a flow-control filter the library refuses a segmented message.
  Bytes longRequest = concat(idBytes(0x7E0), {0x2E, 0xF1, 0x90});
  // The 7 bytes grow to 30, which leaves 26 after the identifier. A single frame holds 7 at most,
  // so this has to be segmented.
  longRequest.resize(30, 0x41);
  EXPECT_EQ(write(ch, msgOf(ISO15765, 0, longRequest)), int32_t(ERR_NO_FLOW_CONTROL));
  EXPECT_EQ(api_->lastError(), "ISO15765 : invalid Messageformat");

  uint32_t filter = 99;
  ASSERT_EQ(flowControlFilter(ch, ISO15765, 0x7E8, 0x7E0, 0, {}, {}, &filter), 0)
      << api_->lastError();
  EXPECT_EQ(filter, 0u);
  // The same flow control a second time is not unique.
  EXPECT_EQ(flowControlFilter(ch, ISO15765, 0x7E9, 0x7E0), int32_t(ERR_NOT_UNIQUE));

  // Two data bytes fit a single frame. The filter is needed for the answer, whose first frame must
  // be met with a flow control on 7E0.
  ASSERT_EQ(write(ch, msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x09, 0x02}))), 0)
      << api_->lastError();
  const Bytes vin = {'Q', 'Z', 'V', '1', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
  auto answer = readUntil(ch, received(concat(idBytes(0x7E8), {0x49, 0x02})));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, ISO15765);
  EXPECT_EQ(answer->ExtraDataIndex, answer->DataSize);
  const Bytes data = dataOf(*answer);
  // Must be fatal: with fewer than 17 bytes, the iterator arithmetic below would start before the
  // buffer.
  ASSERT_GE(data.size(), vin.size());
  // Compares the tail only, so a byte between 49 02 and the 17 characters does not matter.
  EXPECT_EQ(Bytes(data.end() - vin.size(), data.end()), vin);

  // The first-frame indication came before, from the same unit.
  bool indication = false;
  for (const PASSTHRU_MSG& m : seen_)
    if (m.RxStatus & START_OF_MESSAGE) {
      indication = true;
      EXPECT_EQ(Bytes(m.Data, m.Data + 4), idBytes(0x7E8));
      EXPECT_EQ(m.ExtraDataIndex, 0u);
      EXPECT_LE(m.Timestamp, answer->Timestamp);
    }
  EXPECT_TRUE(indication);
}

TEST_F(ProtocolFlows, IsoLongestMessagesBothWays) {
  // The transmission unit stores what a write of a data identifier brings.
  const uint32_t ch = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(ch, ISO15765, 0x7E9, 0x7E1, ISO15765_FRAME_PAD), 0)
      << api_->lastError();

  // 4095 bytes out.
  Bytes payload;
  // The 4092 bytes and the three of 2E F1 87 make 4095, the most a 12-bit length can state.
  // Without the shifted term the pattern would repeat every 256 bytes; with it, index 0 gives 0
  // and index 256 gives 1, so a block moved by 256 shows up.
  for (uint32_t i = 0; i < 4092; ++i) payload.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  const Bytes out = concat(concat(idBytes(0x7E1), {0x2E, 0xF1, 0x87}), payload);
  ASSERT_EQ(out.size(), 4u + 4095u);
  // The long time-out allows for the number of frames: 6 bytes go in the first frame, and the
  // other 4089 need 585 consecutive frames.
  ASSERT_EQ(write(ch, msgOf(ISO15765, ISO15765_FRAME_PAD, out), 10000), 0) << api_->lastError();
  ASSERT_TRUE(readUntil(ch, received(concat(idBytes(0x7E9), {0x6E, 0xF1, 0x87})), 10000));

  // The same 4095 bytes in.
  ASSERT_EQ(write(ch, msgOf(ISO15765, ISO15765_FRAME_PAD, concat(idBytes(0x7E1), {0x22, 0xF1, 0x87}))),
            0)
      << api_->lastError();
  auto answer = readUntil(ch, received(concat(idBytes(0x7E9), {0x62, 0xF1, 0x87})), 10000);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->DataSize, 4u + 4095u);
  // Skips the four identifier bytes and 62 F1 87; the size asserted above fixes the end of the
  // range.
  EXPECT_EQ(Bytes(answer->Data + 7, answer->Data + answer->DataSize), payload);
}

TEST_F(ProtocolFlows, IsoTwentyNineBitAndExtendedAddressing) {
  // The channel accepts both identifier lengths, so the flags on each filter and message say which
  // one is meant.
  const uint32_t ch = connect(ISO15765, CAN_ID_BOTH);
  ASSERT_EQ(flowControlFilter(ch, ISO15765, 0x18DAF110, 0x18DA10F1, CAN_29BIT_ID), 0)
      << api_->lastError();
  ASSERT_EQ(flowControlFilter(ch, ISO15765, 0x640, 0x6F1, ISO15765_ADDR_TYPE, 0xF1, 0x40), 0)
      << api_->lastError();

  ASSERT_EQ(write(ch, msgOf(ISO15765, CAN_29BIT_ID, concat(idBytes(0x18DA10F1), {0x22, 0xF1, 0x87}))),
            0)
      << api_->lastError();
  auto body = readUntil(ch, received(concat(idBytes(0x18DAF110), {0x62, 0xF1, 0x87})));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->RxStatus & CAN_29BIT_ID_RX, CAN_29BIT_ID_RX);

  // The unit's address, 40, stands between the identifier and the payload; the answer carries F1
  // in the same place.
  ASSERT_EQ(write(ch, msgOf(ISO15765, ISO15765_ADDR_TYPE,
                            concat(idBytes(0x6F1), {0x40, 0x22, 0xF1, 0xA1}))),
            0)
      << api_->lastError();
  auto gateway = readUntil(ch, received(concat(idBytes(0x640), {0xF1, 0x62, 0xF1, 0xA1})));
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->RxStatus & ISO15765_EXT_ADDR, ISO15765_EXT_ADDR);
  // Identifier, address byte, 62 F1 A1 and 300 data bytes make 308. An answer this long is
  // segmented, so the extended-address filter had to supply its flow control.
  EXPECT_EQ(gateway->DataSize, 4u + 1u + 3u + 300u);
}

TEST_F(ProtocolFlows, IsoPaddingErrorFromAnUnpaddedUnit) {
  std::string error;
  ASSERT_TRUE(sim_->loadScenarioFile(QUARVO_TEST_SCENARIOS "/unpadded-unit.scn", &error)) << error;
  const uint32_t ch = connect(ISO15765);
  // The pad flag on the filter asks for padded frames from the unit. A short frame is still
  // delivered, with the error as a status bit.
  ASSERT_EQ(flowControlFilter(ch, ISO15765, 0x7E8, 0x7E0, ISO15765_FRAME_PAD), 0)
      << api_->lastError();
  ASSERT_EQ(write(ch, msgOf(ISO15765, ISO15765_FRAME_PAD, concat(idBytes(0x7E0), {0x01, 0x0D}))), 0)
      << api_->lastError();
  auto answer = readUntil(ch, received(concat(idBytes(0x7E8), {0x41, 0x0D, 0x32})));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RxStatus & ISO15765_PADDING_ERROR, ISO15765_PADDING_ERROR);
}

TEST_F(ProtocolFlows, IsoMixedFormatCarriesRawCan) {
  const uint32_t ch = connect(ISO15765);
  const PASSTHRU_MSG raw = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  EXPECT_EQ(write(ch, raw), int32_t(ERR_MSG_PROTOCOL_ID));

  setConfig(ch, CAN_MIXED_FORMAT, 1);
  PASSTHRU_MSG mask = msgOf(CAN, 0, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = msgOf(CAN, 0, idBytes(0x7E8));
  uint32_t filter = 0;
  ASSERT_EQ(api_->StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0)
      << api_->lastError();
  // Raw CAN filters on this channel are numbered from 0x8000, apart from the flow-control filters,
  // which start at 0.
  EXPECT_EQ(filter, 0x8000u);
  ASSERT_EQ(write(ch, raw), 0) << api_->lastError();
  // The length byte 03 is part of the data here, since a raw frame is passed on without ISO 15765
  // decoding.
  auto answer = readUntil(ch, received({0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x32}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, CAN);
  EXPECT_EQ(api_->StopMsgFilter(ch, filter), 0) << api_->lastError();
}

TEST_F(ProtocolFlows, PinSwitchedChannelsNeedTheirPins) {
  const uint32_t can = connect(CAN_PS);
  const PASSTHRU_MSG request = msgOf(CAN_PS, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  EXPECT_EQ(write(can, request), int32_t(ERR_PIN_INVALID));
  // The high byte is the first pin and the low byte the second, so 0x0606 names pin 6 twice and is
  // refused. 0x060E is pins 6 and 14.
  setConfig(can, J1962_PINS, 0x0606, int32_t(ERR_PIN_INVALID));
  setConfig(can, J1962_PINS, 0x060E);
  // Pins can be set once per channel; even the same value is refused afterwards.
  setConfig(can, J1962_PINS, 0x060E, int32_t(ERR_INVALID_IOCTL_VALUE));
  passFilter(can, CAN_PS, 0x7E8);
  ASSERT_EQ(write(can, request), 0) << api_->lastError();
  auto answer = readUntil(can, received({0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0D}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, CAN_PS);

  // The first controller is taken now: ISO15765_PS goes to the second one.
  const uint32_t iso = connect(ISO15765_PS);
  const auto handles = sim_->box().startedHandles();
  EXPECT_NE(std::find(handles.begin(), handles.end(), 28), handles.end());
  // Pins 3 and 11, clear of the pair the open CAN_PS channel holds.
  setConfig(iso, J1962_PINS, 0x030B);
  ASSERT_EQ(flowControlFilter(iso, ISO15765_PS, 0x7E8, 0x7E0), 0) << api_->lastError();
  ASSERT_EQ(write(iso, msgOf(ISO15765_PS, 0, concat(idBytes(0x7E0), {0x01, 0x0D}))), 0)
      << api_->lastError();
  // The unit on the second bus answers.
  auto chassis = readUntil(iso, received(concat(idBytes(0x7E8), {0x41, 0x0D, 0x32})));
  ASSERT_TRUE(chassis);
  EXPECT_EQ(chassis->ProtocolID, ISO15765_PS);
}

TEST_F(ProtocolFlows, SecondCanController) {
  const uint32_t ch = connect(CAN_CH1);
  passFilter(ch, CAN_CH1, 0x7E8);
  ASSERT_EQ(write(ch, msgOf(CAN_CH1, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0})), 0)
      << api_->lastError();
  auto answer = readUntil(ch, received({0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x32}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, CAN_CH1);
  const auto handles = sim_->box().startedHandles();
  EXPECT_NE(std::find(handles.begin(), handles.end(), 31), handles.end());
  // Both controllers at once: CAN on the first.
  const uint32_t first = connect(CAN);
  EXPECT_NE(first, 0u);
  // No controller is left for the pin-switched protocols.
  uint32_t ps = 0;
  // Connect is called directly to see its code. The refusals depend on both earlier channels still
  // being open.
  EXPECT_EQ(api_->Connect(device_, CAN_PS, 0, 500000, &ps), int32_t(ERR_DEVICE_IN_USE));
  EXPECT_EQ(api_->Connect(device_, ISO15765_PS, 0, 500000, &ps), int32_t(ERR_DEVICE_IN_USE));
}

TEST_F(ProtocolFlows, PeriodicMessagesOnTheBus) {
  // Listens on the simulated bus itself, so the checks below see frames as sent, not as the
  // channel reports them.
  CanListener listener(sim_->can().bus("CAN1"));
  const uint32_t ch = connect(ISO15765);
  // A tester-present single frame as an ISO 15765 periodic message.
  PASSTHRU_MSG iso = msgOf(ISO15765, ISO15765_FRAME_PAD, concat(idBytes(0x7DF), {0x3E, 0x80}));
  uint32_t isoId = 99;
  ASSERT_EQ(api_->StartPeriodicMsg(ch, &iso, &isoId, 20), 0) << api_->lastError();
  EXPECT_LT(isoId, 0x8000u);
  ASSERT_TRUE(listener.awaitCount(0x7DF, 3));
  const auto frame = *listener.last(0x7DF);
  EXPECT_EQ(frame.len, 8);  // padded
  EXPECT_EQ(frame.data[0], 0x02);
  EXPECT_EQ(frame.data[1], 0x3E);
  ASSERT_EQ(api_->StopPeriodicMsg(ch, isoId), 0) << api_->lastError();

  // The same as a raw CAN frame, through mixed format.
  setConfig(ch, CAN_MIXED_FORMAT, 1);
  PASSTHRU_MSG raw = msgOf(CAN, 0, concat(idBytes(0x7DF), {0x01, 0x3E}));
  uint32_t rawId = 0;
  ASSERT_EQ(api_->StartPeriodicMsg(ch, &raw, &rawId, 20), 0) << api_->lastError();
  EXPECT_GE(rawId, 0x8000u);
  // The earlier periodic message used the same identifier, so its frames are counted first.
  // Waiting for three more makes sure the last frame seen is a raw one.
  const uint32_t before = listener.count(0x7DF);
  ASSERT_TRUE(listener.awaitCount(0x7DF, before + 3));
  // Raw data go out as given: no length byte is added, no padding, and the identifier does not
  // count.
  EXPECT_EQ(listener.last(0x7DF)->len, 2);
  ASSERT_EQ(api_->StopPeriodicMsg(ch, rawId), 0) << api_->lastError();
}

}  // namespace

// A channel at another rate than the vehicle's bus: its frames are never
// taken, the controller goes bus-off and the write says so; the vehicle
// stays silent. At the vehicle's rate the same request is answered.
TEST_F(ProtocolFlows, CanRateMismatchGoesBusOffAndGetsNoAnswer) {
  const uint32_t ch = connect(CAN, 0, 250000);
  passFilter(ch, CAN, 0x7E8);
  const PASSTHRU_MSG request = msgOf(CAN, 0, concat(idBytes(0x7E0), {0x02, 0x01, 0x0D, 0, 0, 0, 0, 0}));
  EXPECT_EQ(write(ch, request), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "CAN : could not tx blocked message");
  uint8_t regs[4] = {};
  ASSERT_EQ(api_->Ioctl(ch, CAN_READ_ERROR_REGISTERS, nullptr, regs), 0) << api_->lastError();
  // Each failed transmission adds 8 to the counter, so 32 of them reach 256, the bus-off limit.
  // The register is one byte and stays at 255; the same 32 is the least number of error frames
  // expected below.
  EXPECT_EQ(regs[0], 255);  // transmit error counter past its end
  EXPECT_EQ(regs[3], 2);    // bus-off
  // A bus-off controller takes no further frame.
  EXPECT_EQ(write(ch, request, 0), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "CAN : Hardware could not transmit message");
  EXPECT_FALSE(readUntil(ch, received(idBytes(0x7E8)), 300));
  EXPECT_GE(sim_->can().bus("CAN1")->errorFrames(), 32u);
  EXPECT_EQ(sim_->can().bus("CAN1")->bitRate(), 500000u);  // the vehicle keeps its rate

  // The vehicle's rate sets the controller up again, and the unit answers.
  setConfig(ch, DATA_RATE, 500000);
  ASSERT_EQ(api_->Ioctl(ch, CAN_READ_ERROR_REGISTERS, nullptr, regs), 0) << api_->lastError();
  EXPECT_EQ(regs[3], 0);
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  EXPECT_TRUE(readUntil(ch, received(concat(idBytes(0x7E8), {0x03, 0x41, 0x0D}))));
}

// ISO 15765 at the wrong rate: the request never leaves, no answer comes,
// and a second channel at the right rate is not disturbed.
TEST_F(ProtocolFlows, IsoRateMismatchFailsTheWriteOnly) {
  const uint32_t wrong = connect(ISO15765, 0, 125000);
  ASSERT_EQ(flowControlFilter(wrong, ISO15765, 0x7E8, 0x7E0), 0) << api_->lastError();
  const PASSTHRU_MSG request = msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x22, 0xF1, 0x90}));
  EXPECT_EQ(write(wrong, request), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO15765 : could not tx blocked message");
  EXPECT_FALSE(readUntil(wrong, received(concat(idBytes(0x7E8), {0x62})), 300));
  // The channels are open one after the other, not together. The same request is reused, so the
  // rate is what differs.
  EXPECT_EQ(api_->Disconnect(wrong), 0);

  const uint32_t right = connect(ISO15765, 0, 500000);
  ASSERT_EQ(flowControlFilter(right, ISO15765, 0x7E8, 0x7E0), 0) << api_->lastError();
  ASSERT_EQ(write(right, request), 0) << api_->lastError();
  EXPECT_TRUE(readUntil(right, received(concat(idBytes(0x7E8), {0x62, 0xF1, 0x90}))));
}
