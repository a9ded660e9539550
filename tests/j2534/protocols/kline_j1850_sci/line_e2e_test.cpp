// K-line, J1850, SCI and single-wire CAN flows end to end: passthru32.so
// loaded as an application loads it, linknet.so as the data link layer, and
// the box simulator with its line firmware and control units on a loopback
// TCP port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_bus.h"
#include "can/can_firmware.h"
#include "support/CanListener.h"
#include "support/SimDeviceTest.h"
#include "kline/line_bus.h"
#include "kline/line_vehicle.h"

namespace {

using namespace testenv;
using Want = std::function<bool(const PASSTHRU_MSG&)>;

// How long a line needs to carry a message that should not have been sent.
constexpr auto kQuietWindow = std::chrono::milliseconds(250);

bool contains(const std::vector<uint8_t>& handles, uint8_t h) {
  return std::find(handles.begin(), handles.end(), h) != handles.end();
}

class LineFlows : public testenv::SimDeviceTest {
 protected:
  // Starts the simulator with config and opens the device through it.
  void open(boxsim::BoxConfig config = {}, bool kLineRangeCheckOff = false) {
    startBox(config);
    parameter().setDword("Disable K-Line Rangecheck", kLineRangeCheckOff ? 1 : 0);
    openDevice();
  }
  void close() { closeDevice(); }

  uint32_t getConfig(uint32_t channel, uint32_t parameter) {
    SCONFIG cfg{parameter, 0xDEADBEEF};
    SCONFIG_LIST list{1, &cfg};
    EXPECT_EQ(api_->Ioctl(channel, GET_CONFIG, &list, nullptr), 0) << api_->lastError();
    return cfg.Value;
  }

  // A pass filter on the first byte(s): mask and pattern as given.
  void passFilter(uint32_t channel, uint32_t protocol, const Bytes& mask, const Bytes& pattern) {
    PASSTHRU_MSG m = msgOf(protocol, 0, mask), p = msgOf(protocol, 0, pattern);
    uint32_t id = 0;
    ASSERT_EQ(api_->StartMsgFilter(channel, PASS_FILTER, &m, &p, nullptr, &id), 0)
        << api_->lastError();
  }
  void passAll(uint32_t channel, uint32_t protocol) { passFilter(channel, protocol, {0}, {0}); }

  int32_t fiveBaudInit(uint32_t channel, Bytes address, Bytes& keyBytes) {
    keyBytes.assign(8, 0xEE);
    SBYTE_ARRAY in{static_cast<uint32_t>(address.size()), address.data()};
    SBYTE_ARRAY out{0, keyBytes.data()};
    const int32_t rc = api_->Ioctl(channel, FIVE_BAUD_INIT, &in, &out);
    keyBytes.resize(rc == 0 ? out.NumOfBytes : 0);
    return rc;
  }

  // A received message (no echo, no indication) with exactly these bytes.
  static Want received(const Bytes& data) {
    return [data](const PASSTHRU_MSG& m) {
      return (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && dataOf(m) == data;
    };
  }

  // The line carries nothing new for a while after what ran.
  static void expectQuiet(const std::shared_ptr<boxsim::line::LineBus>& line, uint64_t before) {
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(line->transmissions(), before) << "something went out on " << line->name();
  }

};

// ---------------------------------------------------------------------------
// K-line

TEST_F(LineFlows, Iso9141FiveBaudInitThenTwoUnitsAnswer) {
  open();
  const uint32_t ch = connect(ISO9141, 0, 10400);
  passAll(ch, ISO9141);

  // Refused before anything goes out: the address must be one byte.
  Bytes keys;
  const uint64_t before = sim_->lines().kLine()->transmissions();
  EXPECT_EQ(fiveBaudInit(ch, {0x33, 0x10}, keys), int32_t(ERR_NOT_SUPPORTED));
  EXPECT_EQ(api_->lastError(), "ISO9141 : wrong number of parameters for 5 baud init");
  expectQuiet(sim_->lines().kLine(), before);

  ASSERT_EQ(fiveBaudInit(ch, {0x33}, keys), 0) << api_->lastError();
  EXPECT_EQ(keys, (Bytes{0x08, 0x08}));

  // The OBD request: the engine and the transmission answer, each without
  // its checksum and each announced by a start-of-message indication.
  ASSERT_EQ(write(ch, msgOf(ISO9141, 0, {0x68, 0x6A, 0xF1, 0x01, 0x05})), 0) << api_->lastError();
  auto engine = readUntil(ch, received({0x48, 0x6B, 0x10, 0x41, 0x05, 0x82}));
  auto trans = readUntil(ch, received({0x48, 0x6B, 0x18, 0x41, 0x05, 0x6E}));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(trans);
  EXPECT_EQ(engine->ProtocolID, ISO9141);
  EXPECT_EQ(engine->ExtraDataIndex, engine->DataSize);
  EXPECT_LT(engine->Timestamp, trans->Timestamp);
  std::vector<PASSTHRU_MSG> indications;
  for (const PASSTHRU_MSG& m : seen_)
    if (m.RxStatus & START_OF_MESSAGE) indications.push_back(m);
  ASSERT_EQ(indications.size(), 2u);
  // Each indication is stamped at the start of its message, the message at its end.
  EXPECT_EQ(indications[0].DataSize, 0u);
  EXPECT_LT(indications[0].Timestamp, engine->Timestamp);
  EXPECT_GT(indications[1].Timestamp, engine->Timestamp);
  EXPECT_LT(indications[1].Timestamp, trans->Timestamp);
  EXPECT_EQ(api_->Disconnect(ch), 0) << api_->lastError();
}

TEST_F(LineFlows, Iso14230FastInitWritesTheAnswerBack) {
  open();
  const uint32_t ch = connect(ISO14230, 0, 10400);
  passFilter(ch, ISO14230, {0xFF, 0xFF, 0xFF}, {0x84, 0xF1, 0x10});

  // StartCommunication to a unit that is not there: its code, and the
  // channel stays usable.
  PASSTHRU_MSG nobody = msgOf(ISO14230, 0, {0xC1, 0x22, 0xF1, 0x81});
  PASSTHRU_MSG out{};
  EXPECT_EQ(api_->Ioctl(ch, FAST_INIT, &nobody, &out), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO14230 : No response from ECU");

  PASSTHRU_MSG start = msgOf(ISO14230, 0, {0xC1, 0x33, 0xF1, 0x81});
  out = PASSTHRU_MSG{};
  ASSERT_EQ(api_->Ioctl(ch, FAST_INIT, &start, &out), 0) << api_->lastError();
  // The answer without its checksum, as the application receives messages.
  EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
  EXPECT_EQ(out.ExtraDataIndex, out.DataSize);
  EXPECT_EQ(out.ProtocolID, ISO14230);
  EXPECT_EQ(out.RxStatus, 0u);
  EXPECT_NE(out.Timestamp, 0u);

  ASSERT_EQ(write(ch, msgOf(ISO14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0C})), 0) << api_->lastError();
  auto rpm = readUntil(ch, received({0x84, 0xF1, 0x10, 0x41, 0x0C, 0x0C, 0x80}));
  ASSERT_TRUE(rpm);
  EXPECT_GT(rpm->Timestamp, out.Timestamp);
}

TEST_F(LineFlows, MessagesTheProtocolRefusesSendNothing) {
  open();
  struct Case {
    uint32_t protocol;
    uint32_t baud;
    Bytes data;
    std::shared_ptr<boxsim::line::LineBus> (boxsim::line::LineVehicle::*line)() const;
    const char* error;
  };
  const Case cases[] = {
      // Format 0x81: addresses and one data byte, so four bytes, not five.
      {ISO14230,
       10400,
       {0x81, 0x10, 0xF1, 0x81, 0x00},
       &boxsim::line::LineVehicle::kLine,
       "ISO14230 : invalid Messageformat"},
      {ISO9141, 10400, {}, &boxsim::line::LineVehicle::kLine, "ISO9141 : invalid Messageformat"},
      // No node address set yet: no source address can match.
      {J1850PWM,
       41600,
       {0x61, 0x6A, 0xF1, 0x01, 0x00},
       &boxsim::line::LineVehicle::pwm,
       "J1850PWM : invalid Messageformat"},
      {J1850PWM,
       41600,
       {0x61, 0x6A},
       &boxsim::line::LineVehicle::pwm,
       "J1850PWM : invalid Messageformat"},
      {SCI_A_ENGINE,
       7812,
       {},
       &boxsim::line::LineVehicle::sci,
       "SCI_A_ENGINE : invalid Messageformat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const uint32_t ch = connect(c.protocol, 0, c.baud);
    const auto line = (sim_->lines().*c.line)();
    const uint64_t before = line->transmissions();
    EXPECT_EQ(write(ch, msgOf(c.protocol, 0, c.data)), int32_t(ERR_INVALID_MSG));
    EXPECT_EQ(api_->lastError(), c.error);
    expectQuiet(line, before);
    EXPECT_EQ(api_->Disconnect(ch), 0) << api_->lastError();
  }
}

TEST_F(LineFlows, KLineParameterRangesWithAndWithoutTheRangeCheck) {
  open();
  const uint32_t ch = connect(ISO9141, 0, 10400);
  struct Case {
    uint32_t parameter;
    uint32_t value;
    int32_t expect;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {DATA_RATE, 11, ERR_INVALID_BAUDRATE, "ISO9141 : DATA_RATE- Value out of range"},
      {DATA_RATE, 115201, ERR_INVALID_BAUDRATE, "ISO9141 : DATA_RATE- Value out of range"},
      {DATA_RATE, 12, 0, nullptr},
      {DATA_RATE, 115200, 0, nullptr},
      {P1_MAX, 65536, ERR_NOT_SUPPORTED, "ISO9141 : Timing- Value out of range"},
      {W0, 65535, 0, nullptr},
      {PARITY, 3, ERR_NOT_SUPPORTED, "ISO9141 : Parity- Value out of range"},
      {FIVE_BAUD_MOD, 4, ERR_NOT_SUPPORTED, "ISO9141 : FIVE_BAUD_MOD- Value out of range"},
      // The library has no same-pin rule; the box does: K and L are two wires.
      {J1962_PINS, 0x0707, ERR_PIN_INVALID, "ISO9141 : SetConfig- Pin invalid"},
      {J1962_PINS, 0x070F, 0, nullptr},
      {J1962_PINS, 0x0704, ERR_PIN_INVALID, "ISO9141 : J1962_PINS invalid value"},
      {NODE_ADDRESS, 1, ERR_NOT_SUPPORTED, "ISO9141 : unsupported Parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "parameter " << c.parameter << " value " << c.value);
    EXPECT_EQ(setConfig(ch, c.parameter, c.value), c.expect);
    if (c.error) {
      EXPECT_EQ(api_->lastError(), c.error);
    }
  }
  // What the box holds: the last accepted values.
  EXPECT_EQ(getConfig(ch, DATA_RATE), 115200u);
  EXPECT_EQ(getConfig(ch, W0), 65535u);
  close();

  // "Disable K-Line Rangecheck": any data rate, the other ranges stay.
  stopBox();
  open({}, true);
  const uint32_t free = connect(ISO14230, 0, 10400);
  EXPECT_EQ(setConfig(free, DATA_RATE, 11), 0) << api_->lastError();
  EXPECT_EQ(setConfig(free, DATA_RATE, 250000), 0) << api_->lastError();
  EXPECT_EQ(getConfig(free, DATA_RATE), 250000u);
  EXPECT_EQ(setConfig(free, PARITY, 3), int32_t(ERR_NOT_SUPPORTED));
  // Past what the box's transceiver runs, the box refuses: the library's
  // path for a refusal by the firmware.
  EXPECT_EQ(setConfig(free, DATA_RATE, 1000000), int32_t(ERR_NOT_SUPPORTED));
  EXPECT_EQ(api_->lastError(), "ISO14230 : SetConfig- Value out of Range");
  EXPECT_EQ(getConfig(free, DATA_RATE), 250000u);
}

// The box refuses pins its multiplexer cannot switch although the library's
// own check lets them pass: the library reports the box's refusal.
TEST_F(LineFlows, PinsTheBoxRefusesAfterTheLibrarysCheck) {
  open();
  struct Case {
    uint32_t protocol, baud, pins;
    const char* error;
  };
  const Case cases[] = {
      {J1850VPW_PS, 10400, 0x0E0E, "J1850VPW_PS : SetConfig- Pin invalid"},  // VPW is one wire
      {J1850PWM_PS, 41600, 0x0707, "J1850PWM_PS : SetConfig- Pin invalid"},
      {J2610_PS, 7812, 0x0909, "J2610_PS : SetConfig- Pin invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const uint32_t ch = connect(c.protocol, 0, c.baud);
    EXPECT_EQ(setConfig(ch, J1962_PINS, c.pins), int32_t(ERR_PIN_INVALID));
    EXPECT_EQ(api_->lastError(), c.error);
    // Nothing selected: the channel still waits for its pins.
    PASSTHRU_MSG m = msgOf(c.protocol, 0, {0x61, 0x6A, 0xF1, 0x01, 0x0D});
    EXPECT_EQ(write(ch, m), int32_t(ERR_PIN_INVALID));
    EXPECT_EQ(api_->Disconnect(ch), 0);
  }
}

// A tester at another rate than the unit's: no answer, the library's
// error for it; at the unit's rate the same exchange works.
TEST_F(LineFlows, KLineAndJ1850RateMismatchGetNoAnswer) {
  open();
  // ISO 14230 at 4800 baud cannot fast-init a 10400-baud unit.
  const uint32_t kwp = connect(ISO14230, 0, 4800);
  PASSTHRU_MSG start = msgOf(ISO14230, 0, {0xC1, 0x33, 0xF1, 0x81});
  PASSTHRU_MSG out{};
  EXPECT_EQ(api_->Ioctl(kwp, FAST_INIT, &start, &out), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO14230 : No response from ECU");
  ASSERT_EQ(setConfig(kwp, DATA_RATE, 10400), 0) << api_->lastError();
  ASSERT_EQ(api_->Ioctl(kwp, FAST_INIT, &start, &out), 0) << api_->lastError();
  EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
  EXPECT_EQ(api_->Disconnect(kwp), 0);

  // ISO 9141 at 9600 baud: the unit's sync byte is a framing error.
  const uint32_t iso = connect(ISO9141, 0, 9600);
  Bytes keys;
  EXPECT_EQ(fiveBaudInit(iso, {0x33}, keys), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO9141 : No response from ECU");
  EXPECT_EQ(api_->Disconnect(iso), 0);

  // VPW in 4x mode reaches no 1x unit; at 1x the unit answers.
  const uint32_t vpw = connect(J1850VPW, 0, 41600);
  passFilter(vpw, J1850VPW, {0xFF}, {0x48});
  const PASSTHRU_MSG request = msgOf(J1850VPW, 0, {0x68, 0x6A, 0xF1, 0x01, 0x0D});
  ASSERT_EQ(write(vpw, request), 0) << api_->lastError();
  EXPECT_FALSE(readUntil(vpw, received({0x48, 0x6B, 0x10, 0x41, 0x0D, 0x00}), 400));
  ASSERT_EQ(setConfig(vpw, DATA_RATE, 10400), 0) << api_->lastError();
  ASSERT_EQ(write(vpw, request), 0) << api_->lastError();
  EXPECT_TRUE(readUntil(vpw, received({0x48, 0x6B, 0x10, 0x41, 0x0D, 0x00})));
}

TEST_F(LineFlows, KLineMultiplexer) {
  open();
  const uint32_t ch = connect(ISO14230, 0, 10400);
  uint32_t pin = 16;
  EXPECT_EQ(api_->Ioctl(ch, K_LINE_MULTIPLEXER_CONTROL, &pin, nullptr), int32_t(ERR_NOT_SUPPORTED));
  EXPECT_EQ(api_->lastError(), "ISO14230 : CMD_K_LINE_MULTIPLEXER_CONTROL - Value out of range");
  pin = 7;
  EXPECT_EQ(api_->Ioctl(ch, K_LINE_MULTIPLEXER_CONTROL, &pin, nullptr), 0) << api_->lastError();
}

// ---------------------------------------------------------------------------
// J1850

TEST_F(LineFlows, J1850PwmNodeAddressAndFunctionalLookup) {
  open();
  const uint32_t ch = connect(J1850PWM, 0, 41600);
  passFilter(ch, J1850PWM, {0xFF, 0xFF}, {0x41, 0x6B});
  ASSERT_EQ(setConfig(ch, NODE_ADDRESS, 0xF1), 0) << api_->lastError();
  EXPECT_EQ(getConfig(ch, NODE_ADDRESS), 0xF1u);
  EXPECT_EQ(write(ch, msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF0, 0x01, 0x0D})),
            int32_t(ERR_INVALID_MSG));

  // The answer goes to the functional target 6B: heard only once it is in
  // the lookup table.
  const PASSTHRU_MSG request = msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF1, 0x01, 0x0D});
  const Bytes answer = {0x41, 0x6B, 0x10, 0x41, 0x0D, 0x00};
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  EXPECT_FALSE(readUntil(ch, received(answer), 300));

  Bytes targets = {0x6B};
  SBYTE_ARRAY add{1, targets.data()};
  ASSERT_EQ(api_->Ioctl(ch, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &add, nullptr), 0) << api_->lastError();
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  auto heard = readUntil(ch, received(answer));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->ProtocolID, J1850PWM);
  EXPECT_EQ(heard->ExtraDataIndex, heard->DataSize);

  ASSERT_EQ(api_->Ioctl(ch, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &add, nullptr), 0)
      << api_->lastError();
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  EXPECT_FALSE(readUntil(ch, received(answer), 300));

  Bytes tooMany(32, 0x6B);
  SBYTE_ARRAY big{32, tooMany.data()};
  EXPECT_EQ(api_->Ioctl(ch, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &big, nullptr),
            int32_t(ERR_NOT_SUPPORTED));
  big.NumOfBytes = 31;
  EXPECT_EQ(api_->Ioctl(ch, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &big, nullptr), 0) << api_->lastError();
  EXPECT_EQ(api_->Ioctl(ch, CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr), 0)
      << api_->lastError();

  EXPECT_EQ(setConfig(ch, DATA_RATE, 41700), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_EQ(api_->lastError(), "J1850PWM : Value out of range");
  EXPECT_EQ(setConfig(ch, J1962_PINS, 0x0A02), int32_t(ERR_PIN_INVALID));
}

TEST_F(LineFlows, J1850VpwRequestLoopbackAndBreak) {
  open();
  const uint32_t ch = connect(J1850VPW, 0, 10400);
  passFilter(ch, J1850VPW, {0xFF}, {0x48});
  ASSERT_EQ(setConfig(ch, LOOPBACK, 1), 0) << api_->lastError();
  const PASSTHRU_MSG request = msgOf(J1850VPW, 0, {0x68, 0x6A, 0xF1, 0x01, 0x0D});
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  auto echo = readUntil(ch, [](const PASSTHRU_MSG& m) { return (m.RxStatus & TX_MSG_TYPE) != 0; });
  ASSERT_TRUE(echo);
  EXPECT_EQ(dataOf(*echo), dataOf(request));
  auto answer = readUntil(ch, received({0x48, 0x6B, 0x10, 0x41, 0x0D, 0x00}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, J1850VPW);

  sim_->lines().vpwBreak();
  auto brk = readUntil(ch, [](const PASSTHRU_MSG& m) { return (m.RxStatus & RX_BREAK) != 0; });
  ASSERT_TRUE(brk);
  EXPECT_EQ(brk->DataSize, 0u);

  EXPECT_EQ(setConfig(ch, DATA_RATE, 10416), 0) << api_->lastError();
  EXPECT_EQ(setConfig(ch, DATA_RATE, 83300), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_EQ(setConfig(ch, NODE_ADDRESS, 0xF1), int32_t(ERR_NOT_SUPPORTED));
  EXPECT_EQ(api_->lastError(), "J1850VPW : unsupported Parameter");
}

// ---------------------------------------------------------------------------
// SCI

TEST_F(LineFlows, SciExchangeInBothModes) {
  open();
  const uint32_t ch = connect(SCI_A_ENGINE, 0, 7812);
  passAll(ch, SCI_A_ENGINE);
  // Full duplex: only the answer, with its sum.
  ASSERT_EQ(write(ch, msgOf(SCI_A_ENGINE, 0, {0x01, 0x0D})), 0) << api_->lastError();
  EXPECT_TRUE(readUntil(ch, received({0x41, 0x0D, 0x00, 0x4E})));
  // Half duplex (SCI_MODE): the unit echoes each request byte first.
  ASSERT_EQ(write(ch, msgOf(SCI_A_ENGINE, SCI_MODE | SCI_TX_VOLTAGE, {0x01, 0x05})), 0)
      << api_->lastError();
  EXPECT_TRUE(readUntil(ch, received({0x01, 0x05, 0x41, 0x05, 0x82, 0xC8})));

  sim_->lines().sciBreak();
  auto brk = readUntil(ch, [](const PASSTHRU_MSG& m) { return (m.RxStatus & RX_BREAK) != 0; });
  ASSERT_TRUE(brk);
  EXPECT_EQ(brk->DataSize, 0u);

  EXPECT_EQ(setConfig(ch, DATA_RATE, 7813), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_EQ(setConfig(ch, DATA_RATE, 62500), 0) << api_->lastError();
  // Board 42 revision 1 has the fast rate.
  EXPECT_EQ(setConfig(ch, DATA_RATE, 125000), 0) << api_->lastError();
  EXPECT_EQ(setConfig(ch, T3_MAX, 65536), int32_t(ERR_NOT_SUPPORTED));

  // The other channel's unit does not answer this one.
  const uint32_t trans = connect(SCI_A_TRANS, 0, 7812);
  passAll(trans, SCI_A_TRANS);
  ASSERT_EQ(write(trans, msgOf(SCI_A_TRANS, 0, {0x01, 0x0D})), 0) << api_->lastError();
  EXPECT_FALSE(readUntil(trans, received({0x41, 0x0D, 0x00, 0x4E}), 300));
}

// ---------------------------------------------------------------------------
// Single-wire CAN

TEST_F(LineFlows, SingleWireCanWakeUpAndSpeedSwitch) {
  open();
  std::string error;
  ASSERT_TRUE(sim_->loadScenarioFile(QUARVO_TEST_SCENARIOS "/single-wire-door.scn", &error)) << error;
  const auto bus = sim_->can().bus("SWCAN");
  testenv::CanListener listener(bus);
  const uint32_t ch = connect(SW_CAN_PS, 0, 33333);

  // Pins first: single-wire CAN lives on pin 1 only.
  const PASSTHRU_MSG wake = msgOf(SW_CAN_PS, SW_CAN_HV_TX, {0, 0, 0x01, 0x00, 0x00});
  EXPECT_EQ(write(ch, wake), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(setConfig(ch, J1962_PINS, 0x0106), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "SWCAN : Value invalid");
  ASSERT_EQ(setConfig(ch, J1962_PINS, 0x0100), 0) << api_->lastError();
  EXPECT_EQ(setConfig(ch, DATA_RATE, 500000), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_EQ(setConfig(ch, SW_CAN_RES_SWITCH, 3), int32_t(ERR_NOT_SUPPORTED));

  // The high-voltage wake-up goes out as such.
  ASSERT_EQ(write(ch, wake), 0) << api_->lastError();
  auto woke = listener.await(0x100);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->highVoltage);

  // Normal speed, then high speed and back.
  PASSTHRU_MSG mask = msgOf(SW_CAN_PS, 0, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = msgOf(SW_CAN_PS, 0, {0, 0, 0x07, 0xEA});
  uint32_t filter = 0;
  ASSERT_EQ(api_->StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0)
      << api_->lastError();
  const PASSTHRU_MSG request =
      msgOf(SW_CAN_PS, 0, {0, 0, 0x07, 0xE2, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  auto answer = readUntil(ch, [](const PASSTHRU_MSG& m) {
    return m.DataSize >= 7 && m.Data[3] == 0xEA && m.Data[5] == 0x41 && m.Data[6] == 0x0D;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, SW_CAN_PS);
  EXPECT_EQ(bus->bitRate(), 33333u);

  ASSERT_EQ(api_->Ioctl(ch, SW_CAN_HS, nullptr, nullptr), 0) << api_->lastError();
  EXPECT_EQ(bus->bitRate(), 83333u);
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  seen_.clear();
  EXPECT_TRUE(readUntil(ch, [](const PASSTHRU_MSG& m) {
    return m.DataSize >= 7 && m.Data[3] == 0xEA && m.Data[5] == 0x41;
  }));
  ASSERT_EQ(api_->Ioctl(ch, SW_CAN_NS, nullptr, nullptr), 0) << api_->lastError();
  EXPECT_EQ(bus->bitRate(), 33333u);
}

// ---------------------------------------------------------------------------
// Pin-switched forms

TEST_F(LineFlows, PinSwitchedLineChannelsAndTheirPins) {
  open();
  // ISO14230_PS takes the first K-line, ISO9141_PS then the second.
  const uint32_t kwp = connect(ISO14230_PS, 0, 10400);
  EXPECT_EQ(setConfig(kwp, P1_MAX, 10), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "no Pin selected");
  EXPECT_EQ(write(kwp, msgOf(ISO14230_PS, 0, {0xC1, 0x33, 0xF1, 0x81})), int32_t(ERR_PIN_INVALID));
  ASSERT_EQ(setConfig(kwp, J1962_PINS, 0x070F), 0) << api_->lastError();
  EXPECT_TRUE(contains(sim_->box().startedHandles(), 4));

  const uint32_t iso = connect(ISO9141_PS, ISO9141_K_LINE_ONLY, 10400);
  EXPECT_EQ(setConfig(iso, J1962_PINS, 0x0708), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "CP_ISO9141_PS : Value invalid");
  ASSERT_EQ(setConfig(iso, J1962_PINS, 0x0700), 0) << api_->lastError();
  EXPECT_TRUE(contains(sim_->box().startedHandles(), 30));

  // Both K-lines busy: a third is refused, and the running ones keep going.
  uint32_t third = 0;
  EXPECT_EQ(api_->Connect(device_, ISO14230_PS, 0, 10400, &third), int32_t(ERR_DEVICE_IN_USE));
  // J2610_PS shares the first K-line's resource.
  EXPECT_EQ(api_->Connect(device_, J2610_PS, 0, 7812, &third), int32_t(ERR_DEVICE_IN_USE));
  const auto handles = sim_->box().startedHandles();
  EXPECT_TRUE(contains(handles, 4));
  EXPECT_TRUE(contains(handles, 30));
  PASSTHRU_MSG start = msgOf(ISO14230_PS, 0, {0xC1, 0x33, 0xF1, 0x81});
  PASSTHRU_MSG out{};
  ASSERT_EQ(api_->Ioctl(kwp, FAST_INIT, &start, &out), 0) << api_->lastError();
  EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
  EXPECT_EQ(out.ProtocolID, ISO14230_PS);

  // J1850 pin-switched: any plausible pins, not just the fixed pair.
  const uint32_t pwm = connect(J1850PWM_PS, 0, 41600);
  EXPECT_EQ(setConfig(pwm, J1962_PINS, 0x0405), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "CP_J1850PWM_PS : Value invalid");
  ASSERT_EQ(setConfig(pwm, J1962_PINS, 0x0A02), 0) << api_->lastError();
  ASSERT_EQ(setConfig(pwm, NODE_ADDRESS, 0xF1), 0) << api_->lastError();
  Bytes targets = {0x6B};
  SBYTE_ARRAY add{1, targets.data()};
  ASSERT_EQ(api_->Ioctl(pwm, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &add, nullptr), 0) << api_->lastError();
  passFilter(pwm, J1850PWM_PS, {0xFF, 0xFF}, {0x41, 0x6B});
  ASSERT_EQ(write(pwm, msgOf(J1850PWM_PS, 0, {0x61, 0x6A, 0xF1, 0x01, 0x0D})), 0)
      << api_->lastError();
  auto answer = readUntil(pwm, received({0x41, 0x6B, 0x10, 0x41, 0x0D, 0x00}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, J1850PWM_PS);
  // The PWM transceiver is taken now.
  EXPECT_EQ(api_->Connect(device_, J1850PWM_PS, 0, 41600, &third), int32_t(ERR_DEVICE_IN_USE));
  EXPECT_TRUE(contains(sim_->box().startedHandles(), 2));
}

TEST_F(LineFlows, J2610PinSwitchedExchange) {
  open();
  const uint32_t ch = connect(J2610_PS, 0, 7812);
  ASSERT_EQ(setConfig(ch, J1962_PINS, 0x0700), 0) << api_->lastError();
  EXPECT_TRUE(contains(sim_->box().startedHandles(), 7));
  passAll(ch, J2610_PS);
  ASSERT_EQ(write(ch, msgOf(J2610_PS, 0, {0x01, 0x0D})), 0) << api_->lastError();
  auto answer = readUntil(ch, received({0x41, 0x0D, 0x00, 0x4E}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProtocolID, J2610_PS);
}

// A refused pin-switched CAN channel must not stop the handle of a channel
// that runs: ISO15765_PS (0x8005) and CAN_PS (0x8004) have no handle of
// their own until they choose a controller.
TEST_F(LineFlows, RefusedPinSwitchedCanLeavesRunningChannelsAlone) {
  boxsim::BoxConfig config;
  config.boardNumber = 32;
  config.revision = 0;  // ISO14230 on handle 4
  open(config);
  const uint32_t can = connect(CAN, 0, 500000);
  connect(CAN_CH1, 0, 500000);
  connect(ISO14230, 0, 10400);
  uint32_t refused = 0;
  EXPECT_EQ(api_->Connect(device_, ISO15765_PS, 0, 500000, &refused), int32_t(ERR_DEVICE_IN_USE));
  EXPECT_EQ(api_->Connect(device_, CAN_PS, 0, 500000, &refused), int32_t(ERR_DEVICE_IN_USE));
  const auto handles = sim_->box().startedHandles();
  EXPECT_TRUE(contains(handles, 5));
  EXPECT_TRUE(contains(handles, 31));
  EXPECT_TRUE(contains(handles, 4));
  EXPECT_EQ(write(can, msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D})), 0)
      << api_->lastError();
}

}  // namespace
