// J1850 channels: the PWM node address and the refusal of messages with
// another source address, the functional message lookup table commands,
// parameter tables, pin rules, break conversion on VPW, filters and periodic
// messages, with the exact frames sent.
#include <gtest/gtest.h>

#include "support/ChannelProbe.h"
#include "ProtocolsMore.h"

using namespace probe;

namespace {

// Opens up the protected switch that decides whether parameters may be set before pins are chosen.
// The member needs "this->" because the base class depends on the template parameter, so a bare
// name would not be looked up there.
template <class Channel>
class J1850Probe : public LineProbe<Channel> {
 public:
  void setDataRateBeforePins(bool on) { this->dataRateBeforePins_ = on; }
};

// Goes through SetConfig rather than setting a member, so the address takes the real path: it is
// sent to the box, and the channel adopts it once the box accepts. The list points into the local
// vector, which must therefore outlive the call.
void setNodeAddress(CPBase& ch, uint32_t address) {
  std::vector<SCONFIG> params{{NODE_ADDRESS, address}};
  SCONFIG_LIST list = listOf(params);
  ch.SetConfig(&list);
}

TEST(J1850Pwm, SourceAddressMustBeTheNodeAddress) {
  J1850Probe<CP_J1850PWM> pwm;
  uint8_t buffer[4200];
  const PASSTHRU_MSG own = msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF1, 0x01, 0x00});
  const PASSTHRU_MSG other = msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF0, 0x01, 0x00});

  // No node address yet: nothing can be sent.
  Failure f = failureOf([&] { pwm.BuildTxFrame(own, buffer, false); });
  EXPECT_EQ(f.code, ERR_INVALID_MSG);
  EXPECT_EQ(f.user, "J1850PWM : invalid Messageformat");

  setNodeAddress(pwm, 0xF1);
  // Parameter id and value each take four bytes, low byte first, so 0xF1 becomes F1 00 00 00.
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x08, {NODE_ADDRESS, 0, 0, 0, 0xF1, 0, 0, 0}));
  // The third data byte, 0xF1, now equals the node address, so the message passes. It has no
  // transmit flags, so the leading 0x80 in the frame comes from the last argument being true.
  const uint32_t n = pwm.BuildTxFrame(own, buffer, true);
  EXPECT_EQ(Bytes(buffer, buffer + n), frameOf(2, 0x04, {0x80, 0x61, 0x6A, 0xF1, 0x01, 0x00}));
  EXPECT_EQ(failureOf([&] { pwm.BuildTxFrame(other, buffer, false); }).user,
            "J1850PWM : invalid Messageformat");

  // Reading the node address leaves it alone.
  pwm.config[NODE_ADDRESS] = 0x22;
  // The box's stored value was just changed to 0x22 behind the channel's back. The two values now
  // differ, so a read that wrongly updated the node address would show up as 0x22 instead of 0xF1.
  std::vector<SCONFIG> params{{NODE_ADDRESS, 0}};
  SCONFIG_LIST list = listOf(params);
  pwm.GetConfig(&list);
  EXPECT_EQ(params[0].Value, 0x22u);
  EXPECT_EQ(pwm.nodeAddress(), 0xF1);

  // A SET_CONFIG the box refuses does not change it either.
  pwm.box = [](const Bytes& fr) -> std::optional<Answer> { return Answer{codeOf(fr), {2}}; };
  // The box answers with status 2, which becomes ERR_NOT_SUPPORTED. The value 0x10 itself is in
  // range, so the refusal comes from the box and not from the parameter check.
  EXPECT_EQ(failureOf([&] { setNodeAddress(pwm, 0x10); }).code, ERR_NOT_SUPPORTED);
  EXPECT_EQ(pwm.nodeAddress(), 0xF1);
}

TEST(J1850Pwm, MessageSizeAndPeriodicSourceAddress) {
  J1850Probe<CP_J1850PWM> pwm;
  // PWM messages must have 3 to 10 bytes, and both ends are tested from each side. No node address
  // is set yet, so CheckTxMsg judges the size without needing one; the address is compared when a
  // frame or periodic message is built.
  EXPECT_FALSE(pwm.CheckTxMsg(msgOf(J1850PWM, 0, {0x61, 0x6A})));
  EXPECT_TRUE(pwm.CheckTxMsg(msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF1})));
  EXPECT_TRUE(pwm.CheckTxMsg(msgOf(J1850PWM, 0, Bytes(10, 0xF1))));
  EXPECT_FALSE(pwm.CheckTxMsg(msgOf(J1850PWM, 0, Bytes(11, 0xF1))));

  setNodeAddress(pwm, 0xF1);
  pwm.StartPeriodicMsg(msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF1, 0x01, 0x00}), 1, 1000);
  // The payload is the message id, the interval low byte first (1000 = 0x03E8, so E8 03), then the
  // data.
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x15, {1, 0xE8, 0x03, 0x61, 0x6A, 0xF1, 0x01, 0x00}));
  const size_t before = pwm.sent.size();
  const Failure f = failureOf(
      [&] { pwm.StartPeriodicMsg(msgOf(J1850PWM, 0, {0x61, 0x6A, 0xF0, 0x01}), 2, 1000); });
  EXPECT_EQ(f.code, ERR_INVALID_MSG);
  EXPECT_EQ(f.user, "J1850PWM : invalid Messageformat");
  // An unchanged count proves that the wrong source address was refused before anything reached
  // the box.
  EXPECT_EQ(pwm.sent.size(), before);
  pwm.StopPeriodicMsg(1);
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x16, {1}));
}

TEST(J1850Pwm, FunctionalLookupTable) {
  J1850Probe<CP_J1850PWM_PS> pwm;
  pwm.Ioctl(CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr);
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x11));

  // One address more than the 31 that a single call may carry. The same array serves the refused
  // call and, with its count reduced to 31, the accepted one.
  Bytes addresses(32);
  for (size_t i = 0; i < addresses.size(); ++i) addresses[i] = static_cast<uint8_t>(0x60 + i);
  SBYTE_ARRAY tooMany{32, addresses.data()};
  const size_t before = pwm.sent.size();
  Failure f = failureOf([&] { pwm.Ioctl(ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &tooMany, nullptr); });
  EXPECT_EQ(f.code, ERR_NOT_SUPPORTED);
  EXPECT_EQ(f.user, "J1850PWM : Value out of range");
  EXPECT_EQ(f.trace, "J1850PWM : NumOfBytes- Value out of range");
  EXPECT_EQ(pwm.sent.size(), before);

  SBYTE_ARRAY full{31, addresses.data()};
  pwm.Ioctl(ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &full, nullptr);
  // The count goes out as four bytes, low byte first, followed by the addresses: 4 + 31 = 35
  // payload bytes.
  Bytes payload{31, 0, 0, 0};
  payload.insert(payload.end(), addresses.begin(), addresses.begin() + 31);
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x12, payload));
  EXPECT_EQ(payloadOf(pwm.sent.back()).size(), 35u);

  SBYTE_ARRAY one{1, addresses.data()};
  pwm.Ioctl(DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &one, nullptr);
  EXPECT_EQ(pwm.sent.back(), frameOf(2, 0x13, {1, 0, 0, 0, 0x60}));

  // Status 0 means the box refused the command. Each of the three commands then reports ERR_FAILED
  // with its own text, so the table pairs every command with its message.
  pwm.box = [](const Bytes& fr) -> std::optional<Answer> { return Answer{codeOf(fr), {0}}; };
  struct Case {
    uint32_t ioctl;
    const char* text;
  } cases[] = {
      {CLEAR_FUNCT_MSG_LOOKUP_TABLE, "J1850PWM : Clear MsgLookupTable failed"},
      {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, "J1850PWM : AddToFuncMsgTable failed"},
      {DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, "J1850PWM : DeleteFromFuncMsgTable failed"},
  };
  for (const Case& c : cases) {
    f = failureOf([&] { pwm.Ioctl(c.ioctl, &one, nullptr); });
    EXPECT_EQ(f.code, ERR_FAILED);
    EXPECT_EQ(f.user, c.text);
  }

  // VPW has no lookup table.
  CP_J1850VPW vpw;
  // The error code here is ERR_INVALID_IOCTL_ID, whereas the K-line channels answer the same
  // command with ERR_NOT_SUPPORTED.
  EXPECT_EQ(failureOf([&] { vpw.Ioctl(CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr); }).code,
            ERR_INVALID_IOCTL_ID);
}

TEST(J1850, ParameterTables) {
  // Each row is one write check. The user text is the short message, while the trace text usually
  // also names the parameter. Pin order matters for PWM: 0x020A passes and 0x0A02 does not. VPW
  // takes 0x0200, with no second pin.
  struct Case {
    bool pwm;
    uint32_t id;
    uint32_t value;
    uint32_t code;
    const char* user;
    const char* trace;
  } cases[] = {
      {true, DATA_RATE, 41600, STATUS_NOERROR, "", ""},
      {true, DATA_RATE, 83333, STATUS_NOERROR, "", ""},
      {true, DATA_RATE, 41700, ERR_INVALID_BAUDRATE, "J1850PWM : Value out of range",
       "J1850PWM : DATA_RATE- Value out of range"},
      {true, DATA_RATE, 10416, ERR_INVALID_BAUDRATE, "J1850PWM : Value out of range",
       "J1850PWM : DATA_RATE- Value out of range"},
      {false, DATA_RATE, 10416, STATUS_NOERROR, "", ""},
      {false, DATA_RATE, 41700, ERR_INVALID_BAUDRATE, "J1850VPW : Value out of range",
       "J1850VPW : DATA_RATE- Value out of range"},
      {false, DATA_RATE, 83333, ERR_INVALID_BAUDRATE, "J1850VPW : Value out of range",
       "J1850VPW : DATA_RATE- Value out of range"},
      {true, LOOPBACK, 2, ERR_NOT_SUPPORTED, "J1850PWM : Value out of range",
       "J1850PWM : LOOPBACK- Value out of range"},
      {false, LOOPBACK, 2, ERR_NOT_SUPPORTED, "J1850VPW : Value out of range",
       "J1850VPW : LOOPBACK- Value out of range"},
      {true, NODE_ADDRESS, 256, ERR_NOT_SUPPORTED, "J1850PWM : Value out of range",
       "J1850PWM : NODE_ADDRESS out of range"},
      {false, NODE_ADDRESS, 1, ERR_NOT_SUPPORTED, "J1850VPW : unsupported Parameter",
       "J1850VPW : unsupported Parameter"},
      {true, NETWORK_LINE, 2, STATUS_NOERROR, "", ""},
      {true, NETWORK_LINE, 3, ERR_NOT_SUPPORTED, "J1850PWM : Value out of range",
       "J1850PWM : NETWORK_LINE - Value out of range"},
      {true, J1962_PINS, 0x020A, STATUS_NOERROR, "", ""},
      {true, J1962_PINS, 0x0A02, ERR_PIN_INVALID, "J1850PWM : Value invalid",
       "J1850PWM : J1962_PINS invalid value"},
      {false, J1962_PINS, 0x0200, STATUS_NOERROR, "", ""},
      {false, J1962_PINS, 0x020A, ERR_PIN_INVALID, "J1850VPW : Value invalid",
       "J1850VPW : J1962_PINS invalid value"},
      {true, P1_MIN, 0, ERR_NOT_SUPPORTED, "J1850PWM : unsupported Parameter",
       "J1850PWM : unsupported Parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.pwm ? "PWM" : "VPW") << " param " << c.id << " value "
                                    << c.value);
    CP_J1850PWM pwm;
    CP_J1850VPW vpw;
    // The casts give both branches the common type CPBase&, so the reference binds to the existing
    // channel and the virtual checks of the chosen class run.
    CPBase& ch = c.pwm ? static_cast<CPBase&>(pwm) : static_cast<CPBase&>(vpw);
    const Failure f = failureOf([&] { ch.CheckConfigParam(c.id, c.value, true); });
    EXPECT_EQ(f.code, c.code);
    // Accepted rows end here, so the read check below runs for the refused ones.
    if (c.code == STATUS_NOERROR) continue;
    EXPECT_EQ(f.user, c.user);
    EXPECT_EQ(f.trace, c.trace);
    // Reading: listed parameters pass whatever the value.
    const bool listed = std::string(c.user).find("unsupported") == std::string::npos;
    EXPECT_EQ(failureOf([&] { ch.CheckConfigParam(c.id, c.value, false); }).code,
              listed ? STATUS_NOERROR : ERR_NOT_SUPPORTED);
  }
}

TEST(J1850, PinSwitchedClassesCheckOnlyPlausiblePins) {
  J1850Probe<CP_J1850PWM_PS> pwm;
  // The reversed order 0x0A02, which the plain PWM class refuses, and the same pin twice are
  // accepted here.
  for (uint32_t pins : {0x020Au, 0x0A02u, 0x0707u})
    EXPECT_EQ(failureOf([&] { pwm.CheckConfigParam(J1962_PINS, pins, true); }).code, STATUS_NOERROR);
  // The two pins are the high and low byte. 0x0204 is refused for pin 4 in the low byte, and
  // 0x1002 further down for pin 16 (0x10) in the high byte.
  Failure f = failureOf([&] { pwm.CheckConfigParam(J1962_PINS, 0x0204, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "CP_J1850PWM_PS : Value invalid");
  EXPECT_EQ(f.trace, "CP_J1850PWM_PS : J1962_PINS invalid value");

  J1850Probe<CP_J1850VPW_PS> vpw;
  f = failureOf([&] { vpw.CheckConfigParam(J1962_PINS, 0x1002, true); });
  EXPECT_EQ(f.user, "CP_J1850VPW_PS : Value invalid");
  // With the permission withdrawn and no pins selected, LOOPBACK 1 is refused although the value
  // is valid. DATA_RATE still passes in this state.
  vpw.setDataRateBeforePins(false);
  f = failureOf([&] { vpw.CheckConfigParam(LOOPBACK, 1, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "J1850VPW_PS : no Pin selected");
  EXPECT_EQ(failureOf([&] { vpw.CheckConfigParam(DATA_RATE, 10400, true); }).code, STATUS_NOERROR);
  EXPECT_EQ(vpw.Handle(), 1);
  EXPECT_EQ(pwm.Handle(), 2);
}

TEST(J1850, ReceiveConversion) {
  struct Case {
    const char* what;
    bool vpw;
    uint8_t status;
    uint32_t size;
    uint32_t rxStatus;
  } cases[] = {
      {"VPW message", true, 0x00, 5, 0},
      {"VPW break", true, 0x40, 3, RX_BREAK},
      {"PWM keeps its bytes on 0x40", false, 0x40, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CP_J1850VPW vpw;
    CP_J1850PWM pwm;
    CPBase& ch = c.vpw ? static_cast<CPBase&>(vpw) : static_cast<CPBase&>(pwm);
    // The second argument carries the raw box status that ConvertRxMsg translates into RxStatus.
    PASSTHRU_MSG rec = msgOf(0, c.status, Bytes(c.size, 0x48));
    ch.ConvertRxMsg(rec, 0);
    // A break leaves no data at all. Otherwise the size stays as received, and ExtraDataIndex
    // equals DataSize because no checksum byte is cut here, unlike on K-line.
    const uint32_t size = c.rxStatus == RX_BREAK ? 0 : c.size;
    EXPECT_EQ(rec.DataSize, size);
    EXPECT_EQ(rec.ExtraDataIndex, size);
    EXPECT_EQ(rec.RxStatus, c.rxStatus);
  }
}

TEST(J1850, FiltersSendTheSignificantMaskBytes) {
  J1850Probe<CP_J1850PWM> pwm;
  // Trailing zero bytes of the mask do not count, so ten mask bytes shrink to two. The pattern is
  // sent first, then the mask, and the enable command last, each starting with the filter id.
  const PASSTHRU_MSG mask = msgOf(J1850PWM, 0, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
  const PASSTHRU_MSG pattern = msgOf(J1850PWM, 0, {0x61, 0x6A});
  pwm.StartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, 0);
  ASSERT_EQ(pwm.sent.size(), 3u);
  EXPECT_EQ(pwm.sent[0], frameOf(2, 0x1C, {0, 0x61, 0x6A}));
  EXPECT_EQ(pwm.sent[1], frameOf(2, 0x1D, {0, 0xFF, 0xFF}));
  EXPECT_EQ(pwm.sent[2], frameOf(2, 0x17, {0, PASS_FILTER}));

  // One byte above the PWM limit of ten. Mask and pattern are checked separately, each with its
  // own text, and VPW below accepts the same eleven bytes for both.
  const PASSTHRU_MSG eleven = msgOf(J1850PWM, 0, Bytes(11, 0xFF));
  Failure f = failureOf([&] { pwm.StartMsgFilter(PASS_FILTER, &eleven, &pattern, nullptr, 1); });
  EXPECT_EQ(f.user, "J1850PWM : invalid Maskmessageformat");
  f = failureOf([&] { pwm.StartMsgFilter(PASS_FILTER, &mask, &eleven, nullptr, 1); });
  EXPECT_EQ(f.user, "J1850PWM : invalid Patternmessageformat");
  f = failureOf([&] { pwm.StartMsgFilter(FLOW_CONTROL_FILTER, &mask, &pattern, nullptr, 1); });
  EXPECT_EQ(f.code, ERR_FAILED);
  EXPECT_EQ(f.user, "J1850PWM : invalid Filtertype");

  J1850Probe<CP_J1850VPW> vpw;
  vpw.StartMsgFilter(BLOCK_FILTER, &eleven, &eleven, nullptr, 4);
  EXPECT_EQ(vpw.sent.back(), frameOf(1, 0x17, {4, BLOCK_FILTER}));
  // Status 0 makes the stop command fail as well, so a refusal by the box is reported and not
  // swallowed.
  vpw.box = [](const Bytes& fr) -> std::optional<Answer> { return Answer{codeOf(fr), {0}}; };
  EXPECT_EQ(failureOf([&] { vpw.StopMsgFilter(4); }).user,
            "J1850VPW : Hardware could not stop message filter");
}

}  // namespace
