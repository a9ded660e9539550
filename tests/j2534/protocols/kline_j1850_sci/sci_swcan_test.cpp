// SCI channels (mode and transmit-voltage flags, data rates by board,
// breaks, filters, periodic messages) and single-wire CAN channels (rates,
// pins, single-wire parameters, speed switch, extra receive status bits).
#include <gtest/gtest.h>

#include "support/ChannelProbe.h"
#include "ProtocolsMore.h"

using namespace probe;

namespace {

// Gives the tests write access to the dataRateBeforePins_ member, which the SCI and single-wire
// cases below clear to reach the state in which a channel refuses parameters because no pin is
// selected. The rest of the behaviour comes from LineProbe.
template <class Channel>
class PinProbe : public LineProbe<Channel> {
 public:
  // The this-> is needed because the base class depends on the template parameter; a plain member
  // name would not be looked up there.
  void setDataRateBeforePins(bool on) { this->dataRateBeforePins_ = on; }
};

// The flags byte is built from independent bits: 0x04 when SCI_MODE is absent, 0x08 for
// SCI_TX_VOLTAGE and 0x80 when the write is the last blocking one. The final case has no SCI_MODE,
// so it gives 0x04 + 0x08 + 0x80 = 0x8C.
TEST(Sci, TransmitFlagsByte) {
  struct Case {
    uint32_t txFlags;
    bool lastBlocking;
    uint8_t flags;
  } cases[] = {
      {0, false, 0x04},
      {SCI_MODE, false, 0x00},
      {SCI_MODE | SCI_TX_VOLTAGE, false, 0x08},
      {SCI_TX_VOLTAGE, true, 0x8C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.txFlags);
    LineProbe<CP_SCI_B_TRANS> sci;
    uint8_t buffer[4200];
    const uint32_t n = sci.BuildTxFrame(msgOf(SCI_B_TRANS, c.txFlags, {0x22, 0x10}), buffer, c.lastBlocking);
    // The flags byte stands directly before the message data, so a frame for two data bytes
    // carries three.
    EXPECT_EQ(Bytes(buffer, buffer + n), frameOf(10, 0x04, {c.flags, 0x22, 0x10}));
  }
}

// The highest rate depends on both revision and board. At revision 0, board 29 stops at 62500
// while boards 32 and 37 take 125000; at revision 1, board 29 takes it too. The refusal of 7813,
// although it lies between two accepted rates, shows that rates are matched against fixed values
// and not against a range.
TEST(Sci, DataRatesDependOnTheBoard) {
  struct Case {
    uint8_t revision;
    uint8_t board;
    uint32_t rate;
    bool ok;
  } cases[] = {
      {0, 29, 7812, true},     {0, 29, 62500, true},   {0, 29, 7813, false},
      {0, 29, 125000, false},  {0, 32, 125000, true},  {0, 37, 125000, true},
      {1, 29, 125000, true},   {1, 29, 125001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rev " << int(c.revision) << " board " << int(c.board)
                                    << " rate " << c.rate);
    LineProbe<CP_SCI_A_ENGINE> sci;
    sci.setRevision(c.revision);
    sci.setBoard(c.board);
    const Failure f = failureOf([&] { sci.CheckConfigParam(DATA_RATE, c.rate, true); });
    EXPECT_EQ(f.code, c.ok ? STATUS_NOERROR : ERR_INVALID_BAUDRATE);
    if (!c.ok) {
      EXPECT_EQ(f.user, "SCI_A_ENGINE : DATA_RATE- Value out of range");
    }
  }
}

TEST(Sci, StoredRateOfTheLowSpeed) {
  LineProbe<CP_SCI_A_ENGINE> sci;
  EXPECT_DOUBLE_EQ(sci.dataRate(), 7812.5);
  // Moving to 62500 first makes the last check meaningful: the channel starts at 7812.5, so
  // without this step a SetConfig that did nothing would pass as well.
  std::vector<SCONFIG> params{{DATA_RATE, 62500}};
  SCONFIG_LIST list = listOf(params);
  sci.SetConfig(&list);
  // The list is reused after this change, which works because SCONFIG_LIST points at the SCONFIG
  // entries. Do not resize params between the two calls.
  params[0].Value = 7812;
  sci.SetConfig(&list);
  EXPECT_DOUBLE_EQ(sci.dataRate(), 7812.5);

  // The same request of 7812 is stored unchanged here, whereas SCI_A_ENGINE turns it into 7812.5.
  PinProbe<CP_J2610_PS> ps;
  ps.SetConfig(&list);
  EXPECT_DOUBLE_EQ(ps.dataRate(), 7812.0);
}

TEST(Sci, ParametersAndPins) {
  struct Case {
    uint32_t id;
    uint32_t value;
    uint32_t code;
    const char* text;
  } cases[] = {
      {T1_MAX, 65535, STATUS_NOERROR, ""},
      {T3_MAX, 65536, ERR_NOT_SUPPORTED, "SCI_A_TRANS : Timing- Value out of range"},
      {T5_MAX, 65536, ERR_NOT_SUPPORTED, "SCI_A_TRANS : Timing- Value out of range"},
      {LOOPBACK, 2, ERR_NOT_SUPPORTED, "SCI_A_TRANS : LOOPBACK- Value out of range"},
      {P1_MIN, 0, ERR_NOT_SUPPORTED, "SCI_A_TRANS : unsupported Parameter"},
      {J1962_PINS, 0, ERR_NOT_SUPPORTED, "SCI_A_TRANS : unsupported Parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CP_SCI_A_TRANS sci;
    const Failure f = failureOf([&] { sci.CheckConfigParam(c.id, c.value, true); });
    EXPECT_EQ(f.code, c.code);
    if (c.code != STATUS_NOERROR) {
      EXPECT_EQ(f.user, c.text);
    }
  }

  // Unlike SCI_A_TRANS in the table above, this channel supports J1962_PINS, but it accepts just
  // certain pin pairs: 0x0C0C passes and 0x0C05 does not.
  PinProbe<CP_J2610_PS> ps;
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0C0C, true); }).code, STATUS_NOERROR);
  Failure f = failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0C05, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "CP_J2610_PS : Value invalid");
  EXPECT_EQ(f.trace, "CP_J2610_PS : J1962_PINS invalid value");
  // From here the channel counts as having no pin, so T1_MAX is refused although its value is in
  // range. DATA_RATE still goes through.
  ps.setDataRateBeforePins(false);
  f = failureOf([&] { ps.CheckConfigParam(T1_MAX, 1, true); });
  EXPECT_EQ(f.user, "J2610_PS : no Pin selected");
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(DATA_RATE, 7812, true); }).code, STATUS_NOERROR);
  EXPECT_EQ(ps.Handle(), 7);
}

TEST(Sci, BreaksFiltersAndPeriodicMessages) {
  CP_SCI_A_ENGINE conv;
  // For ConvertRxMsg the second argument plays the part of the raw receive status. With 0x80 the
  // record becomes a break and its two data bytes are dropped; with 0x00 they stay and
  // ExtraDataIndex points just behind them.
  PASSTHRU_MSG rec = msgOf(0, 0x80, {0x11, 0x22});
  conv.ConvertRxMsg(rec, 0);
  EXPECT_EQ(rec.RxStatus, RX_BREAK);
  EXPECT_EQ(rec.DataSize, 0u);
  rec = msgOf(0, 0x00, {0x11, 0x22});
  conv.ConvertRxMsg(rec, 0);
  EXPECT_EQ(rec.DataSize, 2u);
  EXPECT_EQ(rec.ExtraDataIndex, 2u);

  LineProbe<CP_SCI_A_ENGINE> sci;
  const PASSTHRU_MSG mask = msgOf(SCI_A_ENGINE, 0, {0xFF});
  Failure f = failureOf([&] { sci.StartMsgFilter(FLOW_CONTROL_FILTER, &mask, &mask, nullptr, 0); });
  EXPECT_EQ(f.code, ERR_INVALID_MSG);
  EXPECT_EQ(f.user, "SCI_A_ENGINE : invalid Filtertype");

  // The periodic command carries the mode only, never the transmit voltage.
  sci.StartPeriodicMsg(msgOf(SCI_A_ENGINE, SCI_TX_VOLTAGE, {0x22, 0x10}), 0, 500);
  // The payload is the message index, the interval with its low byte first (500 = 0x01F4, so F4
  // 01), the flags byte and the data. The flags are 0x04 because SCI_MODE is absent; the requested
  // voltage would have added 0x08.
  EXPECT_EQ(sci.sent.back(), frameOf(7, 0x15, {0, 0xF4, 0x01, 0x04, 0x22, 0x10}));
  sci.StartPeriodicMsg(msgOf(SCI_A_ENGINE, SCI_MODE | SCI_TX_VOLTAGE, {0x22}), 1, 5);
  EXPECT_EQ(sci.sent.back(), frameOf(7, 0x15, {1, 0x05, 0x00, 0x00, 0x22}));
  // The count is taken before the 13-byte message to prove that it is refused before anything goes
  // to the box.
  const size_t before = sci.sent.size();
  f = failureOf([&] { sci.StartPeriodicMsg(msgOf(SCI_A_ENGINE, 0, Bytes(13, 1)), 2, 5); });
  EXPECT_EQ(f.code, ERR_INVALID_MSG);
  EXPECT_EQ(f.user, "SCI_A_ENGINE : invalid Messageformat");
  EXPECT_EQ(sci.sent.size(), before);
}

// ---------------------------------------------------------------------------
// Single-wire CAN

TEST(SwCan, SingleWireParameters) {
  // The rate tolerance can be traced with 33333: one percent is about 333, so the lower limit is
  // near 32999.7. That lets 33000 pass and stops 32900. The user text leaves out the parameter
  // name while the trace text has it, and SW_CAN_HS_DATA_RATE is reported there as DATA_RATE.
  struct Case {
    uint32_t id;
    uint32_t value;
    uint32_t code;
    const char* user;
    const char* trace;
  } cases[] = {
      {DATA_RATE, 33000, STATUS_NOERROR, "", ""},  // 33333 - 1 %
      {DATA_RATE, 83333, STATUS_NOERROR, "", ""},
      {DATA_RATE, 500000, ERR_INVALID_BAUDRATE, "Value out of range", "DATA_RATE- Value out of range"},
      {SW_CAN_HS_DATA_RATE, 32900, ERR_INVALID_BAUDRATE, "Value out of range",
       "DATA_RATE- Value out of range"},
      {SW_CAN_HS_DATA_RATE, 100000, STATUS_NOERROR, "", ""},
      {J1962_PINS, 0x0100, STATUS_NOERROR, "", ""},
      {J1962_PINS, 0, STATUS_NOERROR, "", ""},
      {J1962_PINS, 0x0001, ERR_PIN_INVALID, "Value invalid", "J1962_PINS invalid value"},
      {J1962_PINS, 0x0106, ERR_PIN_INVALID, "Value invalid", "J1962_PINS invalid value"},
      {SW_CAN_RES_SWITCH, 2, STATUS_NOERROR, "", ""},
      {SW_CAN_RES_SWITCH, 3, ERR_NOT_SUPPORTED, "Value out of range",
       "SW_CAN_RES_SWITCH- Value out of range"},
      {SW_CAN_SPEEDCHANGE_ENABLE, 2, ERR_NOT_SUPPORTED, "Value out of range",
       "SW_CAN_SPEEDCHANGE_ENABLE- Value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "param " << c.id << " value " << c.value);
    CP_SWCAN sw;
    CP_SW_ISO15765 iso;
    // Both channel types must follow the same table and differ just in the label that starts their
    // messages. They are built anew for each case, so no setting carries over.
    for (auto [ch, label] : {std::pair<CPBase*, std::string>{&sw, "SWCAN"},
                             std::pair<CPBase*, std::string>{&iso, "SW_ISO15765"}}) {
      const Failure f = failureOf([&] { ch->CheckConfigParam(c.id, c.value, true); });
      EXPECT_EQ(f.code, c.code);
      if (c.code == STATUS_NOERROR) continue;
      EXPECT_EQ(f.user, label + " : " + c.user);
      EXPECT_EQ(f.trace, label + " : " + c.trace);
      // Reading passes whatever the value.
      EXPECT_EQ(failureOf([&] { ch->CheckConfigParam(c.id, c.value, false); }).code, STATUS_NOERROR);
    }
  }
}

TEST(SwCan, NoPinSelectedStopsOtherParametersOnly) {
  PinProbe<CP_SWCAN> sw;
  sw.setDataRateBeforePins(false);
  Failure f = failureOf([&] { sw.CheckConfigParam(LOOPBACK, 1, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "SW_CAN_PS : no Pin selected");
  // DATA_RATE gets past the pin check and fails on its own value, hence the baud rate error and
  // not the pin error.
  EXPECT_EQ(failureOf([&] { sw.CheckConfigParam(DATA_RATE, 500000, true); }).code, ERR_INVALID_BAUDRATE);
  EXPECT_EQ(failureOf([&] { sw.CheckConfigParam(J1962_PINS, 0x0001, true); }).code, ERR_PIN_INVALID);
  sw.setPinsSelected(true);
  EXPECT_EQ(failureOf([&] { sw.CheckConfigParam(LOOPBACK, 1, true); }).code, STATUS_NOERROR);

  PinProbe<CP_SW_ISO15765> iso;
  iso.setDataRateBeforePins(false);
  EXPECT_EQ(failureOf([&] { iso.CheckConfigParam(ISO15765_BS, 1, true); }).user,
            "SW_ISO15765_PS : no Pin selected");
}

TEST(SwCan, SpeedSwitchCommands) {
  PinProbe<CP_SWCAN> sw;
  sw.Ioctl(SW_CAN_HS, nullptr, nullptr);
  // The command carries one byte, 1 for high speed and 0 for normal speed.
  EXPECT_EQ(sw.sent.back(), frameOf(11, 0x30, {1}));
  sw.Ioctl(SW_CAN_NS, nullptr, nullptr);
  EXPECT_EQ(sw.sent.back(), frameOf(11, 0x30, {0}));

  PinProbe<CP_SW_ISO15765> iso;
  iso.Ioctl(SW_CAN_HS, nullptr, nullptr);
  EXPECT_EQ(iso.sent.back(), frameOf(12, 0x30, {1}));
  // Replaces the simulated answer by one with the matching code and a 0 as its data. The switch
  // then counts as failed, and the caller sees ERR_TIMEOUT although an answer came.
  iso.box = [](const Bytes& f) -> std::optional<Answer> { return Answer{codeOf(f), {0}}; };
  const Failure f = failureOf([&] { iso.Ioctl(SW_CAN_NS, nullptr, nullptr); });
  EXPECT_EQ(f.code, ERR_TIMEOUT);
  EXPECT_EQ(f.user, "SW_ISO15765_PS : Switch Single Wire Baudrate failed");
}

TEST(SwCan, HighVoltageWakeUpAndReceiveStatusBits) {
  PinProbe<CP_SWCAN> sw;
  sw.setBoard(32);
  uint8_t buffer[4200];
  const uint32_t n = sw.BuildTxFrame(msgOf(SW_CAN_PS, SW_CAN_HV_TX, {0, 0, 0x06, 0x21}), buffer, false);
  // The four ID bytes are sent in reverse order, so 00 00 06 21 becomes 21 06 00 00.
  EXPECT_EQ(Bytes(buffer, buffer + n), frameOf(11, 0x04, {0x04, 0x21, 0x06, 0, 0, 0x00}));

  // Status 0x28 with a 29-bit trailer.
  CP_SWCAN conv;
  PASSTHRU_MSG rec = msgOf(0, 0x28, {0x10, 0xF1, 0xDA, 0x18, 0x02, 0x80});
  conv.ConvertRxMsg(rec, 0);
  // The result combines both single-wire bits, 0x60000, with 0x100 for the 29-bit identifier.
  EXPECT_EQ(rec.RxStatus, 0x60100u);

  // On SW_ISO15765_PS a raw CAN frame (status 0x10) is a SW_CAN_PS message
  // without the single-wire bits.
  CP_SW_ISO15765 iso;
  // Bit 0x08 is also part of the 0x28 used above; here it must not lead to a single-wire bit.
  rec = msgOf(SW_ISO15765_PS, 0x18, {0xE8, 0x07, 0, 0, 0x01, 0x00});
  iso.ConvertRxMsg(rec, 0);
  EXPECT_EQ(rec.ProtocolID, SW_CAN_PS);
  EXPECT_EQ(rec.RxStatus & 0x60000u, 0u);
  EXPECT_EQ(iso.filters().size(), 64u);
  // Both rates are read before any configuration, so they are the starting values of the two
  // classes.
  EXPECT_DOUBLE_EQ(iso.dataRate(), 33333.0);
  EXPECT_DOUBLE_EQ(conv.dataRate(), 83333.0);
}

}  // namespace
