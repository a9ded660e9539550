// CAN channels: identifier layouts, message checks, transmit frames, receive
// conversion, parameter ranges, filters, periodic messages and the vendor
// IOCTLs, with the exact frames each command puts on the link.
#include <gtest/gtest.h>

#include "support/ChannelProbe.h"
#include "Protocols.h"
#include "can/CanId.h"
#include "can/CanParams.h"

using namespace probe;

namespace {

constexpr uint8_t kPlainBoard = 32;       // identifiers little-endian
constexpr uint8_t kControllerBoard = 20;  // identifiers as the controller holds them

// The controller layout shifts the identifier left and stores it high byte first. An 11-bit value
// moves by 5 into the last two bytes, so 0x7E0 becomes 0xFC00; a 29-bit value moves by 3 across
// all four, so 0x18DAF110 becomes 0xC6D78880. Message identifiers are big-endian whatever the
// board.
TEST(CanId, EncodesAndDecodesInBothLayouts) {
  struct Case {
    Bytes msgId;
    bool ext;
    uint8_t board;
    Bytes frameId;
    uint32_t value;
  } cases[] = {
      {{0x00, 0x00, 0x07, 0xE0}, false, kPlainBoard, {0xE0, 0x07, 0x00, 0x00}, 0x7E0},
      {{0x00, 0x00, 0x07, 0xE0}, false, kControllerBoard, {0x00, 0x00, 0xFC, 0x00}, 0x7E0},
      {{0x18, 0xDA, 0xF1, 0x10}, true, 41, {0x10, 0xF1, 0xDA, 0x18}, 0x18DAF110},
      {{0x18, 0xDA, 0xF1, 0x10}, true, kControllerBoard, {0xC6, 0xD7, 0x88, 0x80}, 0x18DAF110},
      // An 11-bit identifier keeps bits 0 to 10 only in the plain layout.
      {{0x00, 0x00, 0xFF, 0xFF}, false, 37, {0xFF, 0x07, 0x00, 0x00}, 0x7FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << int(c.board) << " id 0x" << std::hex << c.value);
    uint8_t out[4];
    canid::encode(c.msgId.data(), c.ext, c.board, out);
    // Each case runs both ways. In the last one the two directions are not inverses of the message
    // bytes: 0xFFFF is cut to 0x7FF when encoded, and decoding gives the cut value.
    EXPECT_EQ(Bytes(out, out + 4), c.frameId);
    EXPECT_EQ(canid::decode(c.frameId.data(), c.ext, c.board), c.value);
  }
  for (uint8_t b : {29, 30, 31, 32, 33, 37, 41, 42, 43, 44}) EXPECT_TRUE(canid::plainLayout(b));
  // Except for 0, these are direct neighbours of accepted numbers, so a range widened by one board
  // fails here.
  for (uint8_t b : {0, 28, 34, 36, 38, 40, 45}) EXPECT_FALSE(canid::plainLayout(b));
}

// The size counts the four identifier bytes, so 4 to 12 means zero to eight data bytes. The
// identifier kind must equal the one chosen at connect unless CAN_ID_BOTH was given, and that flag
// does not relax the size limit.
TEST(CanChannel, MessageCheckCoversSizeAndIdentifierKind) {
  struct Case {
    uint32_t connectFlags;
    uint32_t txFlags;
    uint32_t size;
    bool ok;
  } cases[] = {
      {0, 0, 3, false},
      {0, 0, 4, true},
      {0, 0, 12, true},
      {0, 0, 13, false},
      {0, CAN_29BIT_ID, 8, false},
      {CAN_29BIT_ID, 0, 8, false},
      {CAN_29BIT_ID, CAN_29BIT_ID, 8, true},
      {CAN_ID_BOTH, CAN_29BIT_ID, 8, true},
      {CAN_ID_BOTH, 0, 8, true},
      {CAN_ID_BOTH, 0, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "connect " << c.connectFlags << " tx " << c.txFlags
                                    << " size " << c.size);
    CP_CAN can;
    can.setConnectFlags(c.connectFlags);
    PASSTHRU_MSG m = msgOf(CAN, c.txFlags, Bytes(c.size, 0x11));
    EXPECT_EQ(can.CheckTxMsg(m), c.ok);
  }
}

// The frame is 0x01, the handle, a two-byte little-endian length, the command 0x04, the payload
// and a closing 0x02. The length covers the payload alone: for three data bytes it is 1 flag byte
// + 4 identifier bytes + 3 + 1 trailer byte = 9, in a frame of 15 bytes. The trailer holds the
// data count, with 0x80 added for a 29-bit identifier, so eight bytes give 0x88.
TEST(CanChannel, TransmitFramesCarryFlagsIdentifierDataAndTrailer) {
  struct Case {
    const char* what;
    uint8_t board;
    uint32_t txFlags;
    // Sets 0x80 in the flag byte that precedes the identifier, as the second case shows.
    bool lastBlocking;
    Bytes data;
    Bytes frame;
  } cases[] = {
      {"11-bit plain", kPlainBoard, 0, false, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x00},
       {0x01, 0x05, 0x09, 0x00, 0x04, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 0x02}},
      {"11-bit controller, blocking", kControllerBoard, 0, true, {0x00, 0x00, 0x07, 0xE0},
       {0x01, 0x05, 0x06, 0x00, 0x04, 0x80, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x02}},
      {"29-bit plain, high voltage", kPlainBoard, CAN_29BIT_ID | SW_CAN_HV_TX, false,
       {0x18, 0xDB, 0x33, 0xF1, 1, 2, 3, 4, 5, 6, 7, 8},
       {0x01, 0x05, 0x0E, 0x00, 0x04, 0x44, 0xF1, 0x33, 0xDB, 0x18, 1, 2, 3, 4, 5, 6, 7, 8, 0x88,
        0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelProbe<CP_CAN> can;
    can.setConnectFlags(CAN_ID_BOTH);
    can.setBoard(c.board);
    uint8_t buffer[4200];
    const uint32_t n = can.BuildTxFrame(msgOf(CAN, c.txFlags, c.data), buffer, c.lastBlocking);
    // The returned count bounds the comparison, so a wrong length fails as surely as a wrong byte.
    EXPECT_EQ(Bytes(buffer, buffer + n), c.frame);
  }
}

// Both channels build the same frame as a plain CAN channel but with handle 31 in byte 1. Without
// data bytes the size is 5 header bytes + 1 flag byte + 4 identifier bytes + 1 trailer byte + 1
// closing byte = 12.
TEST(CanChannel, SecondControllerAndPinSwitchedSendOnTheirHandles) {
  uint8_t buffer[4200];
  const PASSTHRU_MSG m = msgOf(CAN_CH1, 0, {0, 0, 0x07, 0xDF});
  ChannelProbe<CP_CAN_2> ch1;
  ch1.setBoard(kPlainBoard);
  ASSERT_EQ(ch1.BuildTxFrame(m, buffer, false), 12u);
  EXPECT_EQ(buffer[1], 31);

  ChannelProbe<CP_CAN_PS> ps;
  ps.setBoard(kPlainBoard);
  // The pin-switched class has no handle of its own to test here; the override stands for the
  // controller picked by chooseHandle, which has its own test below.
  ps.setHandleOverride(31);
  ASSERT_EQ(ps.BuildTxFrame(msgOf(CAN_PS, 0, {0, 0, 0x07, 0xDF}), buffer, false), 12u);
  EXPECT_EQ(buffer[1], 31);
}

// A record is the identifier in the board's layout, the data, and one trailer byte. The identifier
// kind comes from 0x80 in that trailer, not from the channel's flags: 0x81 means one data byte
// behind a 29-bit identifier. It must therefore be read before it is dropped, and it decides how
// the identifier is decoded.
TEST(CanChannel, ReceiveConversionDecodesIdentifierAndDropsTrailer) {
  struct Case {
    const char* what;
    uint8_t board;
    Bytes record;
    Bytes data;
    uint32_t rxStatus;
  } cases[] = {
      {"11-bit plain", kPlainBoard, {0xE8, 0x07, 0, 0, 0x03, 0x41, 0x0C, 0x03},
       {0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0C}, 0},
      {"11-bit controller", kControllerBoard, {0, 0, 0xFD, 0x00, 0x55, 0x01},
       {0, 0, 0x07, 0xE8, 0x55}, 0},
      {"29-bit plain", kPlainBoard, {0xF1, 0x10, 0xDA, 0x18, 0xAA, 0x81},
       {0x18, 0xDA, 0x10, 0xF1, 0xAA}, CAN_29BIT_ID_RX},
      {"29-bit controller", kControllerBoard, {0xC6, 0xD7, 0x88, 0x80, 0x80},
       {0x18, 0xDA, 0xF1, 0x10}, CAN_29BIT_ID_RX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelProbe<CP_CAN> can;
    can.setBoard(c.board);
    PASSTHRU_MSG m = msgOf(CAN, 0, c.record);
    can.ConvertRxMsg(m, 0);
    EXPECT_EQ(dataOf(m), c.data);
    EXPECT_EQ(m.RxStatus, c.rxStatus);
    EXPECT_EQ(m.ExtraDataIndex, m.DataSize);
  }
  // An empty record has no trailer to drop. DataSize is unsigned, so taking one off zero would
  // wrap to a huge size; both counts must stay 0.
  CP_CAN can;
  PASSTHRU_MSG empty = msgOf(CAN, 0, {});
  can.ConvertRxMsg(empty, 0);
  EXPECT_EQ(empty.DataSize, 0u);
  EXPECT_EQ(empty.ExtraDataIndex, 0u);
}

// The limits are inclusive and fractions count. Around 83333 one percent gives 82499.67 to
// 84166.33, so 82500 and 84166 pass while 82499 and 84167 fail. Around 500000 the upper edge is
// exactly 505000.
TEST(CanParams, DataRatesWithinOnePercentOfTheTable) {
  struct Case {
    uint32_t value;
    bool ok;
  } cases[] = {{82500, true},  {83000, true},  {84166, true}, {84167, false},
               {82499, false}, {500000, true}, {505000, true}, {505001, false},
               {1000000, true}, {0, false},    {9900, true},  {9899, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CP_CAN can;
    const Failure f = failureOf([&] { can.CheckConfigParam(DATA_RATE, c.value, true); });
    EXPECT_EQ(f.code, c.ok ? STATUS_NOERROR : ERR_INVALID_BAUDRATE);
    if (!c.ok) {
      EXPECT_EQ(f.user, "CAN : Value out of range");
    }
    // GET_CONFIG never judges the value it carries.
    EXPECT_EQ(failureOf([&] { can.CheckConfigParam(DATA_RATE, c.value, false); }).code,
              STATUS_NOERROR);
  }
}

// Two separate checks: whether the channel knows the parameter, which applies to reads as well,
// and whether the value is in range, which applies to writes. So LOOPBACK 77 passes as a read,
// while ISO15765_BS fails either way. Both report ERR_NOT_SUPPORTED and differ in the text, unlike
// DATA_RATE with its own code.
TEST(CanParams, RangesAndUnsupportedParameters) {
  struct Case {
    uint32_t id;
    uint32_t value;
    bool isSet;
    uint32_t code;
    const char* text;
  } cases[] = {
      {LOOPBACK, 1, true, STATUS_NOERROR, ""},
      {LOOPBACK, 2, true, ERR_NOT_SUPPORTED, "CAN : Value out of range"},
      {LOOPBACK, 77, false, STATUS_NOERROR, ""},
      {BIT_SAMPLE_POINT, 100, true, STATUS_NOERROR, ""},
      {BIT_SAMPLE_POINT, 101, true, ERR_NOT_SUPPORTED, "CAN : Value out of range"},
      {SYNC_JUMP_WIDTH, 101, true, ERR_NOT_SUPPORTED, "CAN : Value out of range"},
      {ISO15765_BS, 0, true, ERR_NOT_SUPPORTED, "CAN : unsupported Parameter"},
      {ISO15765_BS, 0, false, ERR_NOT_SUPPORTED, "CAN : unsupported Parameter"},
      {J1962_PINS, 0x0E06, true, ERR_NOT_SUPPORTED, "CAN : unsupported Parameter"},
      {P1_MIN, 0, false, ERR_NOT_SUPPORTED, "CAN : unsupported Parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "param " << c.id << " value " << c.value);
    CP_CAN can;
    const Failure f = failureOf([&] { can.CheckConfigParam(c.id, c.value, c.isSet); });
    EXPECT_EQ(f.code, c.code);
    if (c.code != STATUS_NOERROR) {
      EXPECT_EQ(f.user, c.text);
    }
  }
}

// Each of the two low bytes names a connector pin, in either order: 0x0E06 and 0x060E are both
// pins 6 and 14. A pin paired with itself is refused, as are pairs with pin 5 (signal ground) or
// pin 16 (battery), and numbers past the connector's 16 pins. Zero passes, and the upper 16 bits
// are ignored, so 0xABCD0E06 counts as 0x0E06.
TEST(CanParams, PinPairsOfThePinSwitchedChannels) {
  struct Case {
    uint32_t value;
    bool ok;
  } cases[] = {{0x0000, true},  {0x0606, false}, {0x0E06, true}, {0x0405, false},
               {0x1006, false}, {0x060E, true},  {0x0603, true}, {0x0506, false},
               {0x0610, false}, {0x0FFF, false}, {0xABCD0E06, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    EXPECT_EQ(canparam::canPinsValid(c.value), c.ok);
  }

  // The channel turns a refused pair into ERR_PIN_INVALID on a write. A read of the same parameter
  // carries no pair to judge and passes.
  CP_CAN_PS ps;
  Failure f = failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0606, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "CAN_PS : Value invalid");
  EXPECT_EQ(f.trace, "CAN_PS : J1962_PINS invalid value");
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0606, false); }).code,
            STATUS_NOERROR);

  CP_CAN_2 ch1;
  f = failureOf([&] { ch1.CheckConfigParam(J1962_PINS, 0x0405, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "CAN_CH2 : Value invalid");
  EXPECT_EQ(f.trace, "CAN_CH2 : J1962_PINS invalid value");
}

TEST(CanParams, PinSwitchedRefusesOtherParametersOnceTheDataRateWasSetWithoutPins) {
  CP_CAN_PS ps;
  // Before the connect's DATA_RATE everything is checked normally.
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(LOOPBACK, 1, true); }).code, STATUS_NOERROR);
  // Puts the object in the state that follows the connect's data rate, with no pins chosen yet.
  ps.setDataRateBeforePinsAllowed(false);
  // A read is refused too, although the value would be fine for a write: the missing pins are
  // checked ahead of the parameter itself.
  const Failure f = failureOf([&] { ps.CheckConfigParam(LOOPBACK, 1, false); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "CAN_PS : no Pin selected");
  // DATA_RATE is still judged by its value in this state, so 1 fails as a baud rate and not for
  // missing pins.
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(DATA_RATE, 1, true); }).code,
            ERR_INVALID_BAUDRATE);
  // J1962_PINS has to pass the check here, since selecting pins is what ends the restricted state.
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0E06, true); }).code,
            STATUS_NOERROR);
  ps.setPinsSelected(true);
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(LOOPBACK, 1, true); }).code, STATUS_NOERROR);
}

// A filter takes three commands in this order: 0x1C with the pattern, 0x1D with the mask, 0x17 to
// enable. Each payload starts with the filter number, here 3.
TEST(CanFilter, ElevenBitPassFilterInThePlainLayout) {
  ChannelProbe<CP_CAN> can;
  can.setBoard(kPlainBoard);
  // An 8-byte mask whose last four bytes are zero sends the identifier only.
  const PASSTHRU_MSG mask = msgOf(CAN, 0, {0x00, 0x00, 0x07, 0xF8, 0, 0, 0, 0});
  const PASSTHRU_MSG pattern = msgOf(CAN, 0, {0x00, 0x00, 0x07, 0xE8, 0, 0, 0, 0});
  can.StartMsgFilter(PASS_FILTER, &mask, &pattern, nullptr, 3);
  ASSERT_EQ(can.sent.size(), 3u);
  EXPECT_EQ(can.sent[0], frameOf(5, 0x1C, {0x03, 0x00, 0xE8, 0x07, 0x00, 0x00}));
  // The mask's bits above the 11-bit identifier are filled with ones, so 0x7F8 goes out as
  // 0xFFFFFFF8 in little-endian order. The byte before it is 0x80 although the pattern has 0x00
  // there, which makes the identifier kind part of the comparison.
  EXPECT_EQ(can.sent[1], frameOf(5, 0x1D, {0x03, 0x80, 0xF8, 0xFF, 0xFF, 0xFF}));
  // The second byte is the filter type: 1 for a pass filter, 2 for a block filter as in the next
  // test.
  EXPECT_EQ(can.sent[2], frameOf(5, 0x17, {0x03, 0x01}));
}

TEST(CanFilter, TwentyNineBitBlockFilterInTheControllerLayoutWithDataBytes) {
  ChannelProbe<CP_CAN> can;
  can.setBoard(kControllerBoard);
  can.setConnectFlags(CAN_29BIT_ID);
  const PASSTHRU_MSG mask = msgOf(CAN, CAN_29BIT_ID, {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF0});
  const PASSTHRU_MSG pattern = msgOf(CAN, CAN_29BIT_ID, {0x18, 0xDA, 0xF1, 0x10, 0x62, 0x00, 0x90});
  can.StartMsgFilter(BLOCK_FILTER, &mask, &pattern, nullptr, 0);
  ASSERT_EQ(can.sent.size(), 3u);
  // The identifier is shifted by 3 as in transmit frames, and the mask 0x1FFFFFFF likewise becomes
  // 0xFFFFFFF8. The data bytes follow unchanged in message order.
  EXPECT_EQ(can.sent[0], frameOf(5, 0x1C, {0x00, 0x80, 0xC6, 0xD7, 0x88, 0x80, 0x62, 0x00, 0x90}));
  EXPECT_EQ(can.sent[1], frameOf(5, 0x1D, {0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0x00, 0xF0}));
  EXPECT_EQ(can.sent[2], frameOf(5, 0x17, {0x00, 0x02}));
}

// Several cases break more than one rule, and the text shows which check comes first: the mask
// before the pattern, then their identifier kinds against each other, ahead of both the filter
// type and the channel's own identifier kind. All of it happens before the first frame, so a
// refused call leaves nothing half set in the box.
TEST(CanFilter, ChecksRunInOrderAndSendNothing) {
  const PASSTHRU_MSG ok11 = msgOf(CAN, 0, {0, 0, 0x07, 0xFF});
  const PASSTHRU_MSG ok29 = msgOf(CAN, CAN_29BIT_ID, {0, 0, 0x07, 0xFF});
  const PASSTHRU_MSG tooLong = msgOf(CAN, 0, Bytes(13, 0xFF));
  const PASSTHRU_MSG tooShort = msgOf(CAN, 0, {0xFF, 0xFF, 0xFF});
  struct Case {
    uint32_t type;
    const PASSTHRU_MSG* mask;
    const PASSTHRU_MSG* pattern;
    uint32_t code;
    const char* text;
  } cases[] = {
      {PASS_FILTER, &tooShort, &tooLong, ERR_INVALID_MSG, "CAN : invalid Maskmessageformat"},
      {PASS_FILTER, &ok11, &tooLong, ERR_INVALID_MSG, "CAN : invalid Patternmessageformat"},
      {FLOW_CONTROL_FILTER, &ok11, &ok29, ERR_INVALID_MSG,
       "CAN : Maskmessageformat does not match Patternmessageformat"},
      {FLOW_CONTROL_FILTER, &ok11, &ok11, ERR_FAILED, "CAN : invalid Filtertype"},
      {PASS_FILTER, &ok29, &ok29, ERR_INVALID_MSG, "CAN : invalid Frameformat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ChannelProbe<CP_CAN> can;
    const Failure f = failureOf([&] { can.StartMsgFilter(c.type, c.mask, c.pattern, nullptr, 0); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.user, c.text);
    EXPECT_TRUE(can.sent.empty());
  }
}

TEST(CanFilter, RefusalByTheBoxStopsTheSequence) {
  ChannelProbe<CP_CAN> can;
  // Byte 4 of a frame is its command. Status 1 means accepted, so this box takes the pattern and
  // refuses the mask.
  can.box = [](const Bytes& f) { return statusAnswer(f, f[4] == 0x1D ? 0 : 1); };
  const PASSTHRU_MSG m = msgOf(CAN, 0, {0, 0, 0x07, 0xFF});
  const Failure f = failureOf([&] { can.StartMsgFilter(PASS_FILTER, &m, &m, nullptr, 1); });
  EXPECT_EQ(f.code, ERR_FAILED);
  EXPECT_EQ(f.user, "CAN : Hardware could not enable filter");
  EXPECT_EQ(can.sent.size(), 2u);  // no enable, nothing undone

  can.sent.clear();
  can.box = [](const Bytes& f) { return statusAnswer(f, 1); };
  can.StopMsgFilter(1);
  EXPECT_EQ(can.sent, std::vector<Bytes>{frameOf(5, 0x18, {0x01})});
  // Status 2 is a failure as well: a test for non-zero would wrongly accept it.
  can.box = [](const Bytes& f) { return statusAnswer(f, 2); };
  EXPECT_EQ(failureOf([&] { can.StopMsgFilter(1); }).user,
            "CAN : Hardware could not stop message filter");
}

TEST(CanPeriodic, StartAndStopFrames) {
  ChannelProbe<CP_CAN> can;
  can.setBoard(kPlainBoard);
  can.StartPeriodicMsg(msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x01, 0x3E}), 7, 2000);
  can.StopPeriodicMsg(7);
  ASSERT_EQ(can.sent.size(), 2u);
  // The payload is the slot number, the interval in milliseconds as two little-endian bytes (2000
  // is 0x07D0, sent as D0 07), the identifier, the data and the trailer with the data count.
  // Unlike a transmit frame it has no flag byte.
  EXPECT_EQ(can.sent[0],
            frameOf(5, 0x15, {0x07, 0xD0, 0x07, 0xDF, 0x07, 0x00, 0x00, 0x01, 0x3E, 0x02}));
  EXPECT_EQ(can.sent[1], frameOf(5, 0x16, {0x07}));
}

TEST(CanPeriodic, RefusedMessagesAndBoxFailures) {
  ChannelProbe<CP_CAN> can;
  // This message has both the wrong identifier kind and a wrong size; the kind is reported first.
  // The next one has the wrong size alone.
  EXPECT_EQ(failureOf([&] { can.StartPeriodicMsg(msgOf(CAN, CAN_29BIT_ID, Bytes(13)), 0, 100); })
                .user,
            "CAN : invalid Frameformat");
  EXPECT_EQ(failureOf([&] { can.StartPeriodicMsg(msgOf(CAN, 0, Bytes(13)), 0, 100); }).user,
            "CAN : invalid Messageformat");
  EXPECT_TRUE(can.sent.empty());
  can.box = [](const Bytes& f) { return statusAnswer(f, 0); };
  Failure f = failureOf([&] { can.StartPeriodicMsg(msgOf(CAN, 0, Bytes(4)), 0, 100); });
  EXPECT_EQ(f.code, ERR_FAILED);
  EXPECT_EQ(f.user, "CAN : Hardware could not start periodic transmitter");
  f = failureOf([&] { can.StopPeriodicMsg(0); });
  EXPECT_EQ(f.user, "CAN : Hardware could not stop periodic transmitter");
}

// The high bits set in each argument must not reach the box: CAN_SET_BTR sends the low 16 bits in
// little-endian order, 0xABCD1C05 as 05 1C, and the other two send the low byte, 0x102 as 02 and
// 0x301 as 01.
TEST(CanIoctl, VendorControlsOfTheCanController) {
  ChannelProbe<CP_CAN> can;
  uint32_t btr = 0xABCD1C05;
  can.Ioctl(CAN_SET_BTR, &btr, nullptr);
  uint32_t mode = 0x102;
  can.Ioctl(CAN_SET_MODE, &mode, nullptr);
  uint32_t layer = 0x301;
  can.Ioctl(CAN_MULTIPLEXER_CONTROL, &layer, nullptr);
  EXPECT_EQ(can.sent, (std::vector<Bytes>{frameOf(5, 0x26, {0x05, 0x1C}), frameOf(5, 0x2B, {0x02}),
                                          frameOf(5, 0x25, {0x01})}));

  // The answer repeats the command byte of the request, and its four data bytes are copied to the
  // caller's output in order.
  can.box = [](const Bytes& f) { return Answer{f[4], {0x11, 0x22, 0x33, 0x44}}; };
  uint8_t regs[4] = {};
  can.Ioctl(CAN_READ_ERROR_REGISTERS, nullptr, regs);
  EXPECT_EQ(Bytes(regs, regs + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(can.sent.back(), frameOf(5, 0x2C, {}));
}

// Lookup table controls are known but not offered on CAN and give ERR_NOT_SUPPORTED, while
// FIVE_BAUD_INIT does not belong to this protocol at all and gives ERR_INVALID_IOCTL_ID. The
// object is shared by the cases, so its sent frames add up for the handle check at the end.
TEST(CanIoctl, FailuresAndUnsupportedControls) {
  ChannelProbe<CP_CAN_2> ch1;
  ch1.box = [](const Bytes& f) { return statusAnswer(f, 0); };
  uint32_t value = 1;
  struct Case {
    uint32_t id;
    void* in;
    void* out;
    uint32_t code;
    const char* text;
  } cases[] = {
      {CAN_SET_BTR, &value, nullptr, ERR_FAILED, "CAN_CH1 : Hardware could not set BTR Register"},
      {CAN_SET_MODE, &value, nullptr, ERR_FAILED, "CAN_CH1 : Hardware could not set Mode"},
      {CAN_MULTIPLEXER_CONTROL, &value, nullptr, ERR_FAILED,
       "CAN_CH1 : Hardware could not select physical Layer"},
      {CAN_READ_ERROR_REGISTERS, nullptr, &value, ERR_FAILED,
       "CAN_CH1 : could not read error registers"},
      {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &value, nullptr, ERR_NOT_SUPPORTED,
       "CAN : unsupported IOCTL_ID"},
      {CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr, ERR_NOT_SUPPORTED,
       "CAN : unsupported IOCTL_ID"},
      {FIVE_BAUD_INIT, &value, &value, ERR_INVALID_IOCTL_ID, "CAN_CH1 : invalid IOCTL_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Failure f = failureOf([&] { ch1.Ioctl(c.id, c.in, c.out); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.user, c.text);
  }
  for (const Bytes& f : ch1.sent) EXPECT_EQ(f[1], 31);
}

// Bit 0 of the resources marks handle 5 as taken and bit 1 marks handle 31. Handle 5 is preferred
// when free; otherwise 31 is used if it is free and the board allows it. Board 43 shows that this
// is a different set from the plain-layout boards: it is in that set, yet gets no handle here.
TEST(CanPinSwitched, ControllerChoiceFromTheUsedResources) {
  struct Case {
    uint16_t resources;
    uint8_t board;
    std::optional<uint8_t> handle;
  } cases[] = {
      {0x0000, 20, 5},           {0x0002, 32, 5},           {0x0003, 32, std::nullopt},
      {0x0001, 32, 31},          {0x0001, 37, 31},          {0x0001, 41, 31},
      {0x0001, 42, 31},          {0x0001, 44, 31},          {0x0001, 43, std::nullopt},
      {0x0001, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "resources " << c.resources << " board " << int(c.board));
    EXPECT_EQ(CP_CAN_PS::chooseHandle(c.resources, c.board), c.handle);
  }
}

}  // namespace
