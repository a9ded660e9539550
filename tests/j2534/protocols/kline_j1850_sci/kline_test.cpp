// K-line channels: ISO 14230 header check, transmit frames, receive
// conversion, parameter ranges (with the range check on and off), pin rules,
// filters, periodic messages, the multiplexer, and the five-baud and fast
// initialisations as command-and-poll sequences against a fake box.
#include <gtest/gtest.h>

#include "support/ChannelProbe.h"
#include "ProtocolsMore.h"
#include "platform/time.h"

using namespace probe;

namespace {

// Gives the tests access to protected state that normally follows from the device or its settings:
// the board revision, the data-rate range switch and the permission to configure before pins are
// chosen.
template <class Channel>
class KLineProbe : public LineProbe<Channel> {
 public:
  // The revision has to be stored before the handle is selected from it; in the other order the
  // channel would keep the handle of the previous revision.
  void onRevision(uint8_t revision) {
    this->setRevision(revision);
    this->selectHandleForRevision();
  }
  // Lifts the limits on DATA_RATE alone; the other parameters keep theirs.
  void setRangeCheckOff(bool off) { this->rangeCheckOff_ = off; }
  void setDataRateBeforePins(bool on) { this->dataRateBeforePins_ = on; }
};

TEST(KLine, Iso14230HeaderCheck) {
  // The first byte fixes the expected size. 0x81 has address bytes and L = 1, giving 3 + 1 = 4
  // bytes; 0x80 takes the length from the fourth byte, giving 4 + 2 = 6; 0x02 has no addresses,
  // giving 1 + 2 = 3. With the no-checksum flag the application supplies the checksum, so one more
  // byte may follow.
  struct Case {
    Bytes data;
    bool noChecksum;
    bool ok;
  } cases[] = {
      {{0x81, 0x10, 0xF1, 0x81}, false, true},            // addresses, L = 1
      {{0x81, 0x10, 0xF1, 0x81, 0x00}, false, false},     // one byte too many
      {{0x81, 0x10, 0xF1, 0x81, 0x00}, true, true},       // ... unless no checksum
      {{0x81, 0x10, 0xF1}, true, false},                  // too short even so
      {{0x80, 0x10, 0xF1, 0x02, 0x10, 0x81}, false, true},  // length byte: E = 6
      {{0x80, 0x10, 0xF1, 0x02, 0x10}, false, false},
      {{0x02, 0x10, 0x81}, false, true},                  // no addresses, L = 2
      {{0x00, 0x01, 0x3E}, false, true},                  // no addresses, length byte
      {{0x40}, false, true},                              // carrier exception: any size
      {Bytes(259, 0x40), false, true},
      {Bytes(260, 0x40), false, false},
      {Bytes(260, 0x40), true, true},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.data.size() << " noChecksum " << c.noChecksum);
    CP_KWP2000 kwp;
    // The flag belongs to the connection, not to the message, so it must be set before the message
    // is checked.
    kwp.setConnectFlags(c.noChecksum ? ISO9141_NO_CHECKSUM : 0);
    EXPECT_EQ(kwp.CheckTxMsg(msgOf(ISO14230, 0, c.data)), c.ok);
  }
  CP_ISO9141 iso;
  // ISO9141 has no header rule, just a size from 1 to 4128 bytes. The five bytes that ISO14230
  // refuses above for being one too long pass here.
  EXPECT_FALSE(iso.CheckTxMsg(msgOf(ISO9141, 0, {})));
  EXPECT_TRUE(iso.CheckTxMsg(msgOf(ISO9141, 0, Bytes(4128, 1))));
  EXPECT_TRUE(iso.CheckTxMsg(msgOf(ISO9141, 0, {0x81, 0x10, 0xF1, 0x81, 0x00})));
}

TEST(KLine, HandlesFollowTheBoardRevision) {
  // Each row holds a function because the channel class differs per row and a class cannot be
  // stored as a value. The function builds a fresh channel, applies the revision and returns the
  // resulting handle.
  struct Case {
    const char* what;
    std::function<uint8_t(uint8_t)> handle;
    uint8_t rev0;
    uint8_t rev1;
  } cases[] = {
      {"ISO9141", [](uint8_t r) { KLineProbe<CP_ISO9141> c; c.onRevision(r); return c.Handle(); }, 3, 30},
      {"ISO9141_2", [](uint8_t r) { KLineProbe<CP_ISO9141_2> c; c.onRevision(r); return c.Handle(); }, 30, 3},
      {"ISO9141_CH1", [](uint8_t r) { KLineProbe<CP_ISO9141_CH1> c; c.onRevision(r); return c.Handle(); }, 30, 3},
      {"ISO14230", [](uint8_t r) { KLineProbe<CP_KWP2000> c; c.onRevision(r); return c.Handle(); }, 4, 29},
      {"ISO14230_2", [](uint8_t r) { KLineProbe<CP_KWP2000_2> c; c.onRevision(r); return c.Handle(); }, 29, 4},
      {"ISO14230_CH1", [](uint8_t r) { KLineProbe<CP_ISO14230_CH1> c; c.onRevision(r); return c.Handle(); }, 29, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.handle(0), c.rev0);
    // Revision 2 behaves like revision 0; revision 1 swaps the first and second line. ISO9141
    // moves from 3 to 30 while its second channel moves from 30 to 3, so the two do not collide.
    EXPECT_EQ(c.handle(2), c.rev0);
    EXPECT_EQ(c.handle(1), c.rev1);
  }
}

TEST(KLine, PinSwitchedChannelsTakeTheFreeKLine) {
  // Bit 0x0004 marks the first K-line as busy and 0x0008 the second. The first is preferred, the
  // second is the fallback (30 or 29), and with both busy (0x000C) there is no handle to give.
  struct Case {
    uint16_t resources;
    std::optional<uint8_t> iso9141;
    std::optional<uint8_t> iso14230;
  } cases[] = {
      {0x0000, 3, 4},
      {0x0003, 3, 4},  // CAN controllers busy: no matter
      {0x0004, 30, 29},
      {0x0008, 3, 4},
      {0x000C, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    // The second argument selects the protocol: false asks for the ISO9141 handle, true for the
    // ISO14230 one on the same line.
    EXPECT_EQ(CP_KLINE_BASE::choosePinSwitchedHandle(c.resources, false), c.iso9141);
    EXPECT_EQ(CP_KLINE_BASE::choosePinSwitchedHandle(c.resources, true), c.iso14230);
  }
}

TEST(KLine, TransmitFrameCarriesFlagsAndBytesUnchanged) {
  uint8_t buffer[4200];
  KLineProbe<CP_ISO9141> iso;
  // BuildTxFrame writes into the caller's buffer and returns the number of bytes used. The frame
  // adds one flag byte before the data and no checksum after it.
  uint32_t n = iso.BuildTxFrame(msgOf(ISO9141, 0, {0x68, 0x6A, 0xF1, 0x01, 0x00}), buffer, false);
  EXPECT_EQ(Bytes(buffer, buffer + n), frameOf(3, 0x04, {0x00, 0x68, 0x6A, 0xF1, 0x01, 0x00}));

  KLineProbe<CP_KWP2000> kwp;
  // Moves ISO14230 to handle 29, which shows that the frame uses the handle chosen for the
  // revision and not a fixed one.
  kwp.onRevision(1);
  n = kwp.BuildTxFrame(msgOf(ISO14230, ISO9141_NO_CHECKSUM, {0xC1, 0x33, 0xF1, 0x81}), buffer, true);
  EXPECT_EQ(Bytes(buffer, buffer + n), frameOf(29, 0x04, {0x80, 0xC1, 0x33, 0xF1, 0x81}));
}

TEST(KLine, ReceiveConversionDropsChecksumAndMarksStartOfMessage) {
  // The last byte is dropped as the checksum, so 7 becomes 6, unless the application handles
  // checksums itself or the record is full at 4128 bytes. A start-of-message record loses its
  // single byte and ends up empty. The echo bit of the raw status does not appear in RxStatus.
  struct Case {
    const char* what;
    uint32_t connectFlags;
    uint8_t status;
    uint32_t size;
    uint32_t wantSize;
    uint32_t wantRxStatus;
  } cases[] = {
      {"checksum cut", 0, 0x00, 7, 6, 0},
      {"no checksum: all bytes", ISO9141_NO_CHECKSUM, 0x00, 7, 7, 0},
      {"full record keeps all", 0, 0x00, 4128, 4128, 0},
      {"echo", 0, 0x01, 5, 4, 0},
      {"start of message", 0, 0x02, 1, 0, START_OF_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CP_ISO9141 iso;
    iso.setConnectFlags(c.connectFlags);
    PASSTHRU_MSG rec = msgOf(ISO9141, c.status, Bytes(c.size, 0x55));
    // Differs from the time passed to ConvertRxMsg, so the result tells which one was used.
    // Ordinary records keep this stamp; a start of message is computed from the argument instead,
    // 2000000 - 961.
    rec.Timestamp = 5000000;
    iso.ConvertRxMsg(rec, 2000000);
    EXPECT_EQ(rec.DataSize, c.wantSize);
    EXPECT_EQ(rec.ExtraDataIndex, c.wantSize);
    EXPECT_EQ(rec.RxStatus, c.wantRxStatus);
    // A start-of-message is time-stamped when its first byte began: one
    // 10-bit byte (961 us at 10400 baud) before it was complete.
    EXPECT_EQ(rec.Timestamp, c.status == 0x02 ? 2000000u - 961u : 5000000u);
  }
}

TEST(KLine, ParameterRanges) {
  // Limits are inclusive and mostly tested from both sides, such as 12 and 115200 against 11 and
  // 115201 for the data rate. A bad rate and bad pins have error codes of their own; the other
  // refusals share ERR_NOT_SUPPORTED. Unlike on J1850, the user text itself names the parameter.
  struct Case {
    uint32_t id;
    uint32_t value;
    uint32_t code;
    const char* text;
  } cases[] = {
      {DATA_RATE, 12, STATUS_NOERROR, ""},
      {DATA_RATE, 115200, STATUS_NOERROR, ""},
      {DATA_RATE, 11, ERR_INVALID_BAUDRATE, "ISO14230 : DATA_RATE- Value out of range"},
      {DATA_RATE, 115201, ERR_INVALID_BAUDRATE, "ISO14230 : DATA_RATE- Value out of range"},
      {LOOPBACK, 2, ERR_NOT_SUPPORTED, "ISO14230 : LOOPBACK- Value out of range"},
      {P1_MIN, 65535, STATUS_NOERROR, ""},
      {TWUP, 65536, ERR_NOT_SUPPORTED, "ISO14230 : Timing- Value out of range"},
      {W0, 65536, ERR_NOT_SUPPORTED, "ISO14230 : Timing- Value out of range"},
      {PARITY, 2, STATUS_NOERROR, ""},
      {PARITY, 3, ERR_NOT_SUPPORTED, "ISO14230 : Parity- Value out of range"},
      {DATA_BITS, 2, ERR_NOT_SUPPORTED, "ISO14230 : DATA_BITS- Value out of range"},
      {FIVE_BAUD_MOD, 3, STATUS_NOERROR, ""},
      {FIVE_BAUD_MOD, 4, ERR_NOT_SUPPORTED, "ISO14230 : FIVE_BAUD_MOD- Value out of range"},
      {J1962_PINS, 0x0707, STATUS_NOERROR, ""},  // the same pin twice is allowed here
      {J1962_PINS, 0x0704, ERR_PIN_INVALID, "ISO14230 : J1962_PINS invalid value"},
      {J1962_PINS, 0x1007, ERR_PIN_INVALID, "ISO14230 : J1962_PINS invalid value"},
      {T1_MAX, 0, ERR_NOT_SUPPORTED, "ISO14230 : unsupported Parameter"},
      {NODE_ADDRESS, 0, ERR_NOT_SUPPORTED, "ISO14230 : unsupported Parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "param " << c.id << " value " << c.value);
    CP_KWP2000 kwp;
    const Failure f = failureOf([&] { kwp.CheckConfigParam(c.id, c.value, true); });
    EXPECT_EQ(f.code, c.code);
    if (c.code != STATUS_NOERROR) {
      EXPECT_EQ(f.user, c.text);
    }
  }
  // Reading: only unsupported parameters are refused.
  CP_KWP2000 kwp;
  // The value is ignored when reading, so 99 passes for LOOPBACK although writing it would fail.
  EXPECT_EQ(failureOf([&] { kwp.CheckConfigParam(LOOPBACK, 99, false); }).code, STATUS_NOERROR);
  EXPECT_EQ(failureOf([&] { kwp.CheckConfigParam(T3_MAX, 0, false); }).code, ERR_NOT_SUPPORTED);
}

TEST(KLine, RangeCheckSwitchFreesOnlyTheDataRate) {
  KLineProbe<CP_ISO9141> iso;
  // With the switch on, even a rate of 0 can reach the channel, which is why the time-stamp
  // correction further down must cope with it.
  iso.setRangeCheckOff(true);
  for (uint32_t rate : {0u, 11u, 115201u, 500000u})
    EXPECT_EQ(failureOf([&] { iso.CheckConfigParam(DATA_RATE, rate, true); }).code, STATUS_NOERROR);
  EXPECT_EQ(failureOf([&] { iso.CheckConfigParam(PARITY, 3, true); }).code, ERR_NOT_SUPPORTED);

  // A start-of-message at a data rate of 0 gets no correction (no division by 0).
  std::vector<SCONFIG> params{{DATA_RATE, 0}};
  SCONFIG_LIST list = listOf(params);
  // Setting the rate through SetConfig makes the channel keep 0 as its current rate, replacing the
  // default that the correction normally divides by.
  iso.SetConfig(&list);
  PASSTHRU_MSG rec = msgOf(ISO9141, 0x02, {0x48});
  iso.ConvertRxMsg(rec, 1000);
  EXPECT_EQ(rec.Timestamp, 1000u);
}

TEST(KLine, PinSwitchedPinRules) {
  // The high byte is the first pin and the low byte the second, with 0 for none. 0x0705 fails for
  // pin 5. With the K-line-only flag no second pin may be given, so 0x0708 fails there while
  // 0x0700 passes.
  struct Case {
    uint32_t connectFlags;
    uint32_t pins;
    bool ok;
  } cases[] = {
      {0, 0x0700, true},
      {0, 0x0708, true},
      {0, 0x0707, true},
      {0, 0x0705, false},
      {ISO9141_K_LINE_ONLY, 0x0700, true},
      {ISO9141_K_LINE_ONLY, 0x0708, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pins << " flags " << c.connectFlags);
    CP_ISO9141_PS ps;
    // Must come before the check, because the same pins are judged differently depending on this
    // flag.
    ps.setConnectFlags(c.connectFlags);
    const Failure f = failureOf([&] { ps.CheckConfigParam(J1962_PINS, c.pins, true); });
    if (c.ok) {
      EXPECT_EQ(f.code, STATUS_NOERROR);
    } else {
      EXPECT_EQ(f.code, ERR_PIN_INVALID);
      EXPECT_EQ(f.user, "CP_ISO9141_PS : Value invalid");
      EXPECT_EQ(f.trace, "CP_ISO9141_PS : J1962_PINS invalid value");
    }
  }
  CP_KWP2000_PS kwp;
  kwp.setConnectFlags(ISO9141_K_LINE_ONLY);
  EXPECT_EQ(failureOf([&] { kwp.CheckConfigParam(J1962_PINS, 0x0708, true); }).user,
            "CP_KWP2000_PS : Value invalid");

  // Once the data-rate permission is spent, nothing but pins and rate
  // passes before the pins are chosen.
  KLineProbe<CP_KWP2000_PS> spent;
  // Stands for a channel that has used up its permission to be configured without pins. P1_MAX 20
  // is a valid value, so the refusal is purely about the missing pins.
  spent.setDataRateBeforePins(false);
  const Failure f = failureOf([&] { spent.CheckConfigParam(P1_MAX, 20, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "ISO14230_PS : no Pin selected");
  EXPECT_EQ(failureOf([&] { spent.CheckConfigParam(DATA_RATE, 10400, true); }).code, STATUS_NOERROR);
  // Being allowed before the pins does not exempt the rate from its range check.
  EXPECT_EQ(failureOf([&] { spent.CheckConfigParam(DATA_RATE, 11, true); }).code, ERR_INVALID_BAUDRATE);
  // Lifts the block: the P1_MAX value refused above is now accepted.
  spent.setPinsSelected(true);
  EXPECT_EQ(failureOf([&] { spent.CheckConfigParam(P1_MAX, 20, true); }).code, STATUS_NOERROR);
}

TEST(KLine, FiltersSendPatternMaskAndEnable) {
  KLineProbe<CP_ISO9141> iso;
  const PASSTHRU_MSG mask = msgOf(ISO9141, 0, {0xFF, 0xFF, 0x00, 0x00});
  const PASSTHRU_MSG pattern = msgOf(ISO9141, 0, {0x48});
  iso.StartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, 3);
  // Two mask bytes matter; the pattern is padded with zeros to that length.
  ASSERT_EQ(iso.sent.size(), 3u);
  // The mask FF FF 00 00 counts as two bytes. The one-byte pattern 48 is therefore sent as 48 00,
  // so that pattern and mask have equal length.
  EXPECT_EQ(iso.sent[0], frameOf(3, 0x1C, {3, 0x48, 0x00}));
  EXPECT_EQ(iso.sent[1], frameOf(3, 0x1D, {3, 0xFF, 0xFF}));
  EXPECT_EQ(iso.sent[2], frameOf(3, 0x17, {3, PASS_FILTER}));

  iso.StopMsgFilter(3);
  EXPECT_EQ(iso.sent.back(), frameOf(3, 0x18, {3}));

  // Thirteen bytes are too many for mask or pattern, and an empty mask is refused too. The last
  // row has valid sizes, so its failure is due to the filter type alone.
  struct Refusal {
    uint32_t type;
    uint32_t maskSize;
    uint32_t patternSize;
    uint32_t code;
    const char* text;
  } refusals[] = {
      {PASS_FILTER, 13, 1, ERR_INVALID_MSG, "ISO9141 : invalid Maskmessageformat"},
      {PASS_FILTER, 0, 1, ERR_INVALID_MSG, "ISO9141 : invalid Maskmessageformat"},
      {BLOCK_FILTER, 1, 13, ERR_INVALID_MSG, "ISO9141 : invalid Patternmessageformat"},
      {FLOW_CONTROL_FILTER, 1, 1, ERR_FAILED, "ISO9141 : invalid Filtertype"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    // A fresh channel per row, so that an empty sent list proves this row was refused before any
    // command went out.
    KLineProbe<CP_ISO9141> ch;
    const PASSTHRU_MSG m = msgOf(ISO9141, 0, Bytes(r.maskSize, 0xFF));
    const PASSTHRU_MSG p = msgOf(ISO9141, 0, Bytes(r.patternSize, 0x01));
    const Failure f = failureOf([&] { ch.StartMsgFilter(r.type, &m, &p, nullptr, 0); });
    EXPECT_EQ(f.code, r.code);
    EXPECT_EQ(f.user, r.text);
    EXPECT_TRUE(ch.sent.empty());
  }

  KLineProbe<CP_ISO9141> refused;
  // Accepts the pattern, refuses the mask (0x1D) and would accept the enable. The channel must
  // stop at the first refusal, so the enable command 0x17 must not be sent for a half-loaded
  // filter.
  refused.box = [](const Bytes& f) -> std::optional<Answer> {
    // Both branches are typed as uint8_t because a plain int chosen at run time would be a
    // narrowing conversion inside the braces and would not compile.
    return Answer{codeOf(f), {codeOf(f) == 0x1D ? uint8_t{0} : uint8_t{1}}};
  };
  const Failure f = failureOf([&] { refused.StartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, 0); });
  EXPECT_EQ(f.user, "ISO9141 : Hardware could not enable filter");
  EXPECT_TRUE(refused.sentWith(0x17).empty());
}

TEST(KLine, PeriodicMessages) {
  KLineProbe<CP_KWP2000> kwp;
  kwp.StartPeriodicMsg(msgOf(ISO14230, 0, {0x81, 0x10, 0xF1, 0x3E}), 2, 0x07D0);
  // After the message id comes the interval, low byte first: 0x07D0 (2000) goes out as D0 07.
  EXPECT_EQ(kwp.sent.back(), frameOf(4, 0x15, {2, 0xD0, 0x07, 0x81, 0x10, 0xF1, 0x3E}));
  kwp.StopPeriodicMsg(2);
  EXPECT_EQ(kwp.sent.back(), frameOf(4, 0x16, {2}));

  // The first message has a consistent length (1 + 2 = 3 bytes) but no address bytes, and is still
  // refused as a periodic message. The second has addresses but is one byte longer than its header
  // says.
  for (const Bytes& data : {Bytes{0x02, 0x3E, 0x00}, Bytes{0x81, 0x10, 0xF1, 0x3E, 0x00}}) {
    KLineProbe<CP_KWP2000> ch;
    const Failure f = failureOf([&] { ch.StartPeriodicMsg(msgOf(ISO14230, 0, data), 0, 100); });
    EXPECT_EQ(f.code, ERR_INVALID_MSG);
    EXPECT_EQ(f.user, "ISO14230 : invalid Messageformat");
    EXPECT_TRUE(ch.sent.empty());
  }
}

TEST(KLine, MultiplexerRefusesSupplyPins) {
  KLineProbe<CP_ISO9141> iso;
  // The pin is passed by pointer as a 32-bit value, but goes to the box as a single byte, as the
  // frame for pin 7 below shows.
  for (uint32_t pin : {4u, 5u, 16u}) {
    const Failure f = failureOf([&] { iso.Ioctl(K_LINE_MULTIPLEXER_CONTROL, &pin, nullptr); });
    EXPECT_EQ(f.code, ERR_NOT_SUPPORTED);
    EXPECT_EQ(f.user, "ISO9141 : CMD_K_LINE_MULTIPLEXER_CONTROL - Value out of range");
  }
  EXPECT_TRUE(iso.sent.empty());
  uint32_t pin = 7;
  iso.Ioctl(K_LINE_MULTIPLEXER_CONTROL, &pin, nullptr);
  EXPECT_EQ(iso.sent.back(), frameOf(3, 0x1F, {7}));

  // Now the box refuses a pin that the channel accepts. The code is the same as for a bad pin, but
  // the text is shorter, so the two cases can be told apart.
  iso.box = [](const Bytes& f) -> std::optional<Answer> { return Answer{codeOf(f), {0}}; };
  const Failure f = failureOf([&] { iso.Ioctl(K_LINE_MULTIPLEXER_CONTROL, &pin, nullptr); });
  EXPECT_EQ(f.code, ERR_NOT_SUPPORTED);
  EXPECT_EQ(f.user, "ISO9141 : Value out of range");

  // The input is null for both, which shows that the id is refused before any parameter is read.
  for (uint32_t id : {CLEAR_FUNCT_MSG_LOOKUP_TABLE, ADD_TO_FUNCT_MSG_LOOKUP_TABLE}) {
    const Failure g = failureOf([&] { iso.Ioctl(id, nullptr, nullptr); });
    EXPECT_EQ(g.code, ERR_NOT_SUPPORTED);
    EXPECT_EQ(g.user, "ISO9141 : unsupported IOCTL_ID");
  }
}

// ---------------------------------------------------------------------------
// Five-baud initialisation

// A box whose five-baud init runs for `polls` result polls, then reports.
struct FiveBaudBox {
  // 1 accepts the start command, 0 refuses it.
  uint8_t startStatus = 1;
  int runningPolls = 2;
  // First the outcome, 1 for done and 0 for no answer, then the two key bytes.
  Bytes result = {1, 0x08, 0x08};
  std::optional<Answer> operator()(const Bytes& f) {
    if (codeOf(f) == 0x0B) return Answer{0x0B, {startStatus}};
    if (codeOf(f) == 0x28) {
      // Outcome 2 means still running. The counter is compared before it is lowered, so a value of
      // 2 gives two running answers and the third poll gets the result.
      if (runningPolls-- > 0) return Answer{0x28, {2, 0, 0}};
      return Answer{0x28, result};
    }
    return ok(f);
  }
};

TEST(KLineFiveBaud, AddressOutKeyBytesBack) {
  KLineProbe<CP_ISO9141> iso;
  // Values the fake box returns when the channel reads its timing before the init.
  iso.config = {{W1, 300}, {W2, 20}, {W3, 20}, {W4, 50}, {W5, 300}};
  iso.box = FiveBaudBox{};
  uint8_t address = 0x33;
  uint8_t keys[2] = {};
  SBYTE_ARRAY in{1, &address};
  // The count starts at 0 and must be set to 2 by the call, so it cannot pass by keeping its
  // initial value.
  SBYTE_ARRAY out{0, keys};
  iso.Ioctl(FIVE_BAUD_INIT, &in, &out);

  EXPECT_EQ(out.NumOfBytes, 2u);
  EXPECT_EQ(keys[0], 0x08);
  EXPECT_EQ(keys[1], 0x08);
  // One timing read, one start command and three polls, two of which find the init still running.
  ASSERT_EQ(iso.sent.size(), 5u);
  // All five timing parameters are requested in one frame: a four-byte id each, followed by four
  // zero bytes for the value.
  EXPECT_EQ(iso.sent[0], frameOf(3, 0x09, {W1, 0, 0, 0, 0, 0, 0, 0, W2, 0, 0, 0, 0, 0, 0, 0,
                                          W3, 0, 0, 0, 0, 0, 0, 0, W4, 0, 0, 0, 0, 0, 0, 0,
                                          W5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(iso.sent[1], frameOf(3, 0x0B, {0x33}));
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(iso.sent[i], frameOf(3, 0x28));
}

TEST(KLineFiveBaud, RefusalsAndUnansweredInits) {
  uint8_t keys[2] = {};
  SBYTE_ARRAY out{0, keys};
  {
    KLineProbe<CP_ISO9141> iso;
    uint8_t two[2] = {0x33, 0x01};
    // The init takes exactly one address byte; with two, the call must fail before even the timing
    // read is sent.
    SBYTE_ARRAY in{2, two};
    const Failure f = failureOf([&] { iso.Ioctl(FIVE_BAUD_INIT, &in, &out); });
    EXPECT_EQ(f.code, ERR_NOT_SUPPORTED);
    EXPECT_EQ(f.user, "ISO9141 : wrong number of parameters for 5 baud init");
    EXPECT_TRUE(iso.sent.empty());
  }
  // The two ways to get no answer: the start is refused, or it is accepted and the poll after one
  // running answer reports outcome 0. Both give the same error to the application.
  struct Case {
    const char* what;
    FiveBaudBox box;
  } cases[] = {
      {"box does not start it", {0, 0, {}}},
      {"ECU never answers", {1, 1, {0, 0, 0}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    KLineProbe<CP_ISO9141> iso;
    iso.box = c.box;
    uint8_t address = 0x33;
    SBYTE_ARRAY in{1, &address};
    // The output array is shared between rows, and the successful init at the end of a row leaves
    // 2 in it. Without the reset the check for 0 would fail in the next row.
    out.NumOfBytes = 0;
    const Failure f = failureOf([&] { iso.Ioctl(FIVE_BAUD_INIT, &in, &out); });
    EXPECT_EQ(f.code, ERR_FAILED);
    EXPECT_EQ(f.user, "ISO9141 : No response from ECU");
    EXPECT_EQ(out.NumOfBytes, 0u);
    // The channel stays usable: the next init succeeds.
    iso.box = FiveBaudBox{};
    iso.Ioctl(FIVE_BAUD_INIT, &in, &out);
    EXPECT_EQ(out.NumOfBytes, 2u);
  }
}

TEST(KLineFiveBaud, AnnouncingBoardIsNotPolled) {
  KLineProbe<CP_ISO9141> iso;
  // Selects a board that reports the end of the init by itself, so the channel has to wait for the
  // message instead of asking for it.
  iso.setBoard(44);
  iso.box = [&iso](const Bytes& f) -> std::optional<Answer> {
    if (codeOf(f) == 0x0B) {
      // Queues the result for later delivery and then answers the start command, so the channel
      // sees the acknowledgement first and the key bytes afterwards, as an unrequested 0x28.
      iso.postLater(Answer{0x28, {1, 0x94, 0x94}}, 30);
      return Answer{0x0B, {1}};
    }
    return ok(f);
  };
  uint8_t address = 0x33;
  uint8_t keys[2] = {};
  SBYTE_ARRAY in{1, &address};
  SBYTE_ARRAY out{0, keys};
  iso.Ioctl(FIVE_BAUD_INIT, &in, &out);
  EXPECT_EQ(keys[0], 0x94);
  EXPECT_EQ(keys[1], 0x94);
  // The posted result is an answer and does not count as sent, so an entry here would mean that
  // the channel had polled.
  EXPECT_TRUE(iso.sentWith(0x28).empty());
}

// ---------------------------------------------------------------------------
// Fast initialisation

struct FastInitBox {
  uint8_t startStatus = 1;
  int runningPolls = 1;
  // Outcome 1, then a four-byte time stamp, low byte first (40 42 0F 00 = 0x000F4240 = 1000000),
  // then seven message bytes including the checksum.
  Bytes result = {1, 0x40, 0x42, 0x0F, 0x00, 0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3};
  std::optional<Answer> operator()(const Bytes& f) {
    if (codeOf(f) == 0x0C) return Answer{0x0C, {startStatus}};
    if (codeOf(f) == 0x27) {
      if (runningPolls-- > 0) return Answer{0x27, {2, 0, 0, 0, 0}};
      return Answer{0x27, result};
    }
    return ok(f);
  }
};

TEST(KLineFastInit, StartPayloadDependsOnInputAndOutput) {
  // The first payload byte is 0x10 when there is neither input nor output, and 0x00 otherwise. The
  // start message follows; a missing or empty one is replaced by four zero bytes.
  struct Case {
    const char* what;
    bool withInput;
    Bytes input;
    bool withOutput;
    Bytes payload;
  } cases[] = {
      {"nothing in, nothing out", false, {}, false, {0x10, 0, 0, 0, 0}},
      {"nothing in, response wanted", false, {}, true, {0x00, 0, 0, 0, 0}},
      {"empty message in", true, {}, true, {0x00, 0, 0, 0, 0}},
      {"start communication", true, {0xC1, 0x33, 0xF1, 0x81}, true, {0x00, 0xC1, 0x33, 0xF1, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KLineProbe<CP_KWP2000> kwp;
    kwp.box = FastInitBox{};
    PASSTHRU_MSG in = msgOf(ISO14230, 0, c.input);
    PASSTHRU_MSG out{};
    kwp.Ioctl(FAST_INIT, c.withInput ? &in : nullptr, c.withOutput ? &out : nullptr);
    const auto starts = kwp.sentWith(0x0C);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(payloadOf(starts[0]), c.payload);
    // One running answer and one result. The init is polled to its end even when the caller wants
    // no response.
    EXPECT_EQ(kwp.sentWith(0x27).size(), 2u);
    // The three timing parameters are read before the start command. The extra parentheses around
    // the list are needed because the macro would otherwise split it at its commas.
    EXPECT_EQ(payloadOf(kwp.sent[0]),
              (Bytes{TIDLE, 0, 0, 0, 0, 0, 0, 0, TINIL, 0, 0, 0, 0, 0, 0, 0, TWUP, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(KLineFastInit, ResponseIsHandedOutWithoutHeader) {
  KLineProbe<CP_KWP2000> kwp;
  kwp.box = FastInitBox{};
  PASSTHRU_MSG in = msgOf(ISO14230, 0, {0xC1, 0x33, 0xF1, 0x81});
  PASSTHRU_MSG out{};
  // Filled with junk so that the check for 0 proves the call overwrites the field.
  out.RxStatus = 0xFFFF;
  kwp.Ioctl(FAST_INIT, &in, &out);
  EXPECT_EQ(out.ProtocolID, ISO14230);
  EXPECT_EQ(out.Timestamp, 0x000F4240u);
  // The twelve result bytes lose the outcome and the four time-stamp bytes, which leaves seven.
  // The checksum stays in the data, and ExtraDataIndex points at it.
  EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));
  EXPECT_EQ(out.ExtraDataIndex, 6u);  // the checksum byte is cut by the caller
  EXPECT_EQ(out.RxStatus, 0u);
  EXPECT_EQ(out.TxFlags, 0u);

  // The application handles checksums itself: it keeps every byte.
  KLineProbe<CP_KWP2000> raw;
  raw.setConnectFlags(ISO9141_NO_CHECKSUM);
  raw.box = FastInitBox{};
  raw.Ioctl(FAST_INIT, &in, &out);
  EXPECT_EQ(out.ExtraDataIndex, 7u);
}

TEST(KLineFastInit, Failures) {
  {
    KLineProbe<CP_KWP2000> kwp;
    // The header announces one data byte, so four bytes are needed and three are given. The
    // message is refused before the timing read, which keeps the sent list empty.
    PASSTHRU_MSG bad = msgOf(ISO14230, 0, {0x81, 0x10, 0xF1});
    const Failure f = failureOf([&] { kwp.Ioctl(FAST_INIT, &bad, nullptr); });
    EXPECT_EQ(f.code, ERR_INVALID_MSG);
    EXPECT_EQ(f.user, "ISO14230 : invalid Messageformat");
    EXPECT_TRUE(kwp.sent.empty());
  }
  {
    KLineProbe<CP_KWP2000> kwp;
    // Sets just the start status to 0; the other members keep their defaults. Unlike in the
    // five-baud init, a refused start has its own error code here, and no poll follows.
    kwp.box = FastInitBox{0};
    const Failure f = failureOf([&] { kwp.Ioctl(FAST_INIT, nullptr, nullptr); });
    EXPECT_EQ(f.code, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(f.user, "ISO14230 : No response from device");
    EXPECT_TRUE(kwp.sentWith(0x27).empty());
  }
  {
    // Still running after the whole budget (T = 0: 200 polls, 2 s).
    KLineProbe<CP_KWP2000> kwp;
    // A counter this large does not run out, so the time budget has to end the loop. This case
    // really waits about two seconds.
    kwp.box = FastInitBox{1, 1 << 30};
    const uint32_t start = plat::tickMs();
    const Failure f = failureOf([&] { kwp.Ioctl(FAST_INIT, nullptr, nullptr); });
    EXPECT_EQ(f.code, ERR_FAILED);
    EXPECT_EQ(f.user, "ISO14230 : No response from ECU");
    EXPECT_GE(kwp.sentWith(0x27).size(), 200u);
    // The unsigned subtraction stays correct even if the tick counter wraps during the wait.
    EXPECT_GE(plat::tickMs() - start, 2000u);
    // The channel stays usable.
    kwp.box = FastInitBox{};
    PASSTHRU_MSG out{};
    kwp.Ioctl(FAST_INIT, nullptr, &out);
    EXPECT_EQ(out.DataSize, 7u);
  }
  {
    // "Done" without a time stamp: no response to hand out.
    KLineProbe<CP_KWP2000> kwp;
    FastInitBox box;
    // Three bytes are too short for the outcome plus a four-byte time stamp, so the call fails
    // although the outcome says done.
    box.result = {1, 0, 0};
    kwp.box = box;
    PASSTHRU_MSG out{};
    EXPECT_EQ(failureOf([&] { kwp.Ioctl(FAST_INIT, nullptr, &out); }).code, ERR_FAILED);
  }
}

}  // namespace
