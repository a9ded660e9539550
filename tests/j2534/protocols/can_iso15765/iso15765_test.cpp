// ISO 15765 channels: message checks with the flow-control rule, transmit
// frames, receive conversion (indications, timestamps, padding error, raw
// CAN), flow-control filters and their uniqueness, mixed format, periodic
// messages, parameters and the pin-switched controller choice.
#include <gtest/gtest.h>

#include "support/ChannelProbe.h"
#include "Protocols.h"

using namespace probe;

namespace {

// Exercises ISO 15765 channel objects against a simulated box: a test sets board, connect flags
// and the box function of a probe, calls the channel, then compares the frames collected in sent,
// the converted message or the failure raised. The box function decides by status byte whether a
// command counts as accepted, so swapping it in mid-test plays a refusal. Filter records, board,
// flags and mixed-format mode live in the channel object, which is why table cases build a new
// probe each time. Order matters within a test: a flow-control filter has to be installed before a
// segmented message passes, and sent has to be cleared before frames are indexed from 0 again.
constexpr uint8_t kPlainBoard = 32;
constexpr uint8_t kControllerBoard = 20;

// The parts of a flow-control filter (on the ISO 15765 handle) are accepted
// with status 0, everything else with status 1.
std::optional<Answer> isoBoxAccepts(const Bytes& f) {
  const uint8_t code = f[frame::kCodeOffset];
  // Byte 1 of a frame is the channel handle. The same code 0x1C sent on handle 5 for a raw CAN
  // filter therefore gets status 1, and so does the enable command 0x17 on either ISO handle.
  const bool isoHandle = f[1] == 6 || f[1] == 28;
  return statusAnswer(f, isoHandle && (code == 0x1C || code == 0x1D || code == 0x1E) ? 0 : 1);
}

// Holds its three messages by value, so a case can alter one of them freely. install passes their
// addresses on, so the object has to live until that call returns.
struct FlowControlFilter {
  PASSTHRU_MSG mask;
  PASSTHRU_MSG pattern;
  PASSTHRU_MSG flowControl;
};

// The usual physical-addressing pair: receive from `rx`, answer to `tx`.
FlowControlFilter filterFor(uint32_t rx, uint32_t tx, uint32_t flags = 0, uint8_t rxExt = 0,
                            uint8_t txExt = 0) {
  // Messages carry the identifier most significant byte first: 0x7E8 becomes 00 00 07 E8. Frames
  // to the box use the reverse order.
  auto id = [](uint32_t v) {
    return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  // The address byte goes onto all three messages together, because they must have equal sizes.
  // Without the flag rxExt and txExt are ignored.
  const bool ext = flags & ISO15765_ADDR_TYPE;
  Bytes mask = {0xFF, 0xFF, 0xFF, 0xFF}, pattern = id(rx), fc = id(tx);
  if (ext) {
    mask.push_back(0xFF);
    pattern.push_back(rxExt);
    fc.push_back(txExt);
  }
  return {msgOf(ISO15765, flags, mask), msgOf(ISO15765, flags, pattern),
          msgOf(ISO15765, flags, fc)};
}

// The index is the filter slot and is chosen by the caller. A refusal leaves as an exception, so
// calls expected to fail are wrapped in failureOf.
template <class Channel>
void install(ChannelProbe<Channel>& ch, const FlowControlFilter& f, uint32_t index) {
  ch.StartMsgFilter(FLOW_CONTROL_FILTER, &f.mask, &f.pattern, &f.flowControl, index);
}

// Starts with a box that accepts a complete flow-control filter; tests that need a refusal replace
// box afterwards.
struct IsoProbe : ChannelProbe<CP_ISO15765> {
  IsoProbe() { box = isoBoxAccepts; }
};

// The identifier takes 4 bytes and an extended address one more, which gives the minimum sizes 4
// and 5. The identifier kind has to match the connect flags unless both kinds were allowed at
// connect.
TEST(IsoMessageCheck, SizesAndIdentifierKind) {
  struct Case {
    uint32_t connectFlags;
    uint32_t txFlags;
    uint32_t size;
    bool ok;
  } cases[] = {
      {0, 0, 3, false},
      {0, 0, 4, true},
      {0, 0, 11, true},  // the longest single frame; 12 bytes need flow control
      {0, ISO15765_ADDR_TYPE, 4, false},
      {0, ISO15765_ADDR_TYPE, 5, true},
      {0, CAN_29BIT_ID, 8, false},
      {CAN_29BIT_ID, 0, 8, false},
      {CAN_ID_BOTH, CAN_29BIT_ID, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "connect " << c.connectFlags << " tx " << c.txFlags
                                    << " size " << c.size);
    IsoProbe iso;
    iso.setConnectFlags(c.connectFlags);
    EXPECT_EQ(iso.CheckTxMsg(msgOf(ISO15765, c.txFlags, Bytes(c.size, 0x22))), c.ok);
  }
}

TEST(IsoMessageCheck, SegmentedMessageNeedsAMatchingFlowControlFilter) {
  IsoProbe iso;
  // The target is 0x7E0, the identifier of the filter's flow-control message and not its pattern
  // 0x7E8. With 13 bytes, 9 of them payload, the message no longer fits a single frame.
  Bytes data = {0x00, 0x00, 0x07, 0xE0};
  data.resize(13, 0x01);
  const PASSTHRU_MSG m = msgOf(ISO15765, 0, data);
  // A missing filter is raised as an exception with its own code, whereas a wrong size makes
  // CheckTxMsg return false. Callers have to handle both.
  Failure f = failureOf([&] { iso.CheckTxMsg(m); });
  EXPECT_EQ(f.code, ERR_NO_FLOW_CONTROL);
  EXPECT_EQ(f.user, "ISO15765 : invalid Messageformat");

  install(iso, filterFor(0x7E8, 0x7E0), 0);
  EXPECT_TRUE(iso.CheckTxMsg(m));
  // Largest message: 4095 payload bytes after the identifier.
  PASSTHRU_MSG big = m;
  // Changing the size alone keeps the identifier bytes, so the installed filter still matches and
  // the limit is what decides: 4 + 4095 = 4099.
  big.DataSize = 4099;
  EXPECT_TRUE(iso.CheckTxMsg(big));
  big.DataSize = 4100;
  EXPECT_FALSE(iso.CheckTxMsg(big));

  // Another target, or the same identifier with 29-bit flags, has no flow control.
  PASSTHRU_MSG other = m;
  other.Data[3] = 0xE1;
  EXPECT_EQ(failureOf([&] { iso.CheckTxMsg(other); }).code, ERR_NO_FLOW_CONTROL);
  // Both identifier kinds are allowed first, so that the 29-bit message is refused for its missing
  // filter and not for its kind.
  iso.setConnectFlags(CAN_ID_BOTH);
  PASSTHRU_MSG ext29 = m;
  ext29.TxFlags = CAN_29BIT_ID;
  EXPECT_EQ(failureOf([&] { iso.CheckTxMsg(ext29); }).code, ERR_NO_FLOW_CONTROL);

  // A stopped filter no longer answers.
  iso.StopMsgFilter(0);
  EXPECT_EQ(failureOf([&] { iso.CheckTxMsg(m); }).code, ERR_NO_FLOW_CONTROL);
}

TEST(IsoMessageCheck, ExtendedAddressMustMatchToo) {
  IsoProbe iso;
  install(iso, filterFor(0x7E8, 0x7E0, ISO15765_ADDR_TYPE, 0xF1, 0x10), 5);
  Bytes data = {0x00, 0x00, 0x07, 0xE0, 0x10};
  data.resize(20, 0x33);
  EXPECT_TRUE(iso.CheckTxMsg(msgOf(ISO15765, ISO15765_ADDR_TYPE, data)));
  // The identifier still matches; the address byte alone differs from the filter's transmit
  // address 0x10. The receive address 0xF1 plays no part in this lookup.
  data[4] = 0x11;
  EXPECT_EQ(failureOf([&] { iso.CheckTxMsg(msgOf(ISO15765, ISO15765_ADDR_TYPE, data)); }).code,
            ERR_NO_FLOW_CONTROL);
  // With extended addressing the range is 5 to 4100.
  PASSTHRU_MSG big = msgOf(ISO15765, ISO15765_ADDR_TYPE, data);
  // data[4] was changed to 0x11 above, so the matching address is put back before the sizes are
  // tried. The upper limit is 5 + 4095 = 4100.
  big.Data[4] = 0x10;
  big.DataSize = 4100;
  EXPECT_TRUE(iso.CheckTxMsg(big));
  big.DataSize = 4101;
  EXPECT_FALSE(iso.CheckTxMsg(big));
}

TEST(IsoTransmit, FramesCarryFlagsAndLittleEndianIdentifier) {
  struct Case {
    const char* what;
    uint32_t txFlags;
    bool lastBlocking;
    Bytes data;
    // Layout: 0x01, handle, 16-bit length with the low byte first, code 0x04, flag byte,
    // identifier, data, closing 0x02. The length counts the flag byte and the message, so 6
    // message bytes give 7. The flag byte combines 0x80 for 29-bit, 0x40 for extended address,
    // 0x10 for padding, 0x08 for blocking and 0x04 for high voltage: 0x98 is 29-bit, padded and
    // blocking.
    Bytes frame;
  } cases[] = {
      {"single frame", 0, false, {0x00, 0x00, 0x07, 0xDF, 0x01, 0x00},
       {0x01, 0x06, 0x07, 0x00, 0x04, 0x00, 0xDF, 0x07, 0x00, 0x00, 0x01, 0x00, 0x02}},
      {"29-bit padded blocking", CAN_29BIT_ID | ISO15765_FRAME_PAD, true,
       {0x18, 0xDB, 0x33, 0xF1, 0x09, 0x02},
       {0x01, 0x06, 0x07, 0x00, 0x04, 0x98, 0xF1, 0x33, 0xDB, 0x18, 0x09, 0x02, 0x02}},
      {"extended address, high voltage", ISO15765_ADDR_TYPE | SW_CAN_HV_TX, false,
       {0x00, 0x00, 0x06, 0x00, 0x10, 0x3E},
       {0x01, 0x06, 0x07, 0x00, 0x04, 0x44, 0x00, 0x06, 0x00, 0x00, 0x10, 0x3E, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoProbe iso;
    iso.setBoard(kControllerBoard);  // no layout conversion for ISO 15765 frames
    // Has room for the longest frame, which is 4107 bytes for a message of 4100.
    uint8_t buffer[4200];
    const uint32_t n = iso.BuildTxFrame(msgOf(ISO15765, c.txFlags, c.data), buffer, c.lastBlocking);
    EXPECT_EQ(Bytes(buffer, buffer + n), c.frame);
  }

  IsoProbe iso;
  Bytes data(4100, 0x5A);
  uint8_t buffer[4200];
  const uint32_t n = iso.BuildTxFrame(msgOf(ISO15765, ISO15765_ADDR_TYPE, data), buffer, false);
  // 5 header bytes, 1 flag byte, 4100 message bytes and 1 closing byte make 4107. The assertion
  // ends the test on another size, so the indexes counted back from n below stay meaningful.
  ASSERT_EQ(n, 4107u);
  // 4101 is 0x1005, stored as 05 10, which shows that the high length byte is written too.
  EXPECT_EQ(buffer[2] | buffer[3] << 8, 4101);
  EXPECT_EQ(buffer[n - 2], 0x5A);
  EXPECT_EQ(buffer[n - 1], 0x02);
}

TEST(IsoReceive, StatusByteSelectsTheConversion) {
  struct Case {
    const char* what;
    uint8_t board;
    // Bits add up: 0x80 marks a 29-bit identifier, 0x40 an extended address and 0x04 a padding
    // error, so 0xC4 sets all three receive flags. The low values 0x01 and 0x03 select echo and
    // transmit done.
    uint8_t status;
    // The closing 0xAA is a trailer that conversion drops. The plain board delivers the identifier
    // low byte first; the controller board delivers an 11-bit one shifted left by 5 in bytes 2 and
    // 3, so FC 00 gives 0xFC00 >> 5 = 0x7E0.
    Bytes record;
    Bytes data;
    uint32_t rxStatus;
    // Equals the converted size for messages and echoes, and is 0 for a transmit-done indication,
    // which carries just the identifier.
    uint32_t extraDataIndex;
  } cases[] = {
      {"received message", kPlainBoard, 0x00, {0xE8, 0x07, 0, 0, 0x41, 0x00, 0xAA},
       {0, 0, 0x07, 0xE8, 0x41, 0x00}, 0, 6},
      {"29-bit, extended, padding error", kPlainBoard, 0xC4, {0xF1, 0x10, 0xDA, 0x18, 0xF1, 0x50, 0xAA},
       {0x18, 0xDA, 0x10, 0xF1, 0xF1, 0x50}, CAN_29BIT_ID_RX | ISO15765_EXT_ADDR | ISO15765_PADDING_ERROR, 6},
      {"echo in controller layout", kControllerBoard, 0x01, {0, 0, 0xFC, 0x00, 0x3E, 0xAA},
       {0, 0, 0x07, 0xE0, 0x3E}, TX_MSG_TYPE, 5},
      {"transmit done", kControllerBoard, 0x03, {0, 0, 0xFC, 0x00, 0xAA},
       {0, 0, 0x07, 0xE0}, TX_MSG_TYPE | TX_DONE, 0},
      {"transmit done 29-bit", kPlainBoard, 0x83, {0x10, 0xF1, 0xDA, 0x18, 0xAA},
       {0x18, 0xDA, 0xF1, 0x10}, TX_MSG_TYPE | TX_DONE | CAN_29BIT_ID_RX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoProbe iso;
    iso.setBoard(c.board);
    PASSTHRU_MSG m = msgOf(ISO15765, c.status, c.record);
    // Conversion works in place: data, size, status and protocol are all read back from the same
    // message.
    iso.ConvertRxMsg(m, 0);
    EXPECT_EQ(dataOf(m), c.data);
    EXPECT_EQ(m.RxStatus, c.rxStatus);
    EXPECT_EQ(m.ExtraDataIndex, c.extraDataIndex);
    EXPECT_EQ(m.ProtocolID, ISO15765);
  }
}

TEST(IsoReceive, FirstFrameIndicationIsStampedAtTheFrameStart) {
  struct Case {
    uint8_t status;
    uint32_t rate;
    // Microseconds to subtract, which is the bit count times the bit time. At 500000 a bit lasts
    // 2, so 38 bits give 76; at 250000 it lasts 4, giving 152.
    uint32_t back;
  } cases[] = {
      {0x02, 500000, 76},   // 8 * 4 + 6 = 38 bits
      {0x82, 500000, 132},  // 8 * 4 + 34 = 66 bits
      {0x02, 250000, 152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " rate " << c.rate);
    IsoProbe iso;
    iso.setConnectFlags(CAN_ID_BOTH);
    // A new channel already yields the 500000 figures, so just the other rate has to be set, and
    // before the conversion that uses it.
    if (c.rate != 500000) {
      // The stored rate follows SET_CONFIG; the probe answers the command.
      SCONFIG cfg{DATA_RATE, c.rate};
      SCONFIG_LIST list{1, &cfg};
      iso.SetConfig(&list);
    }
    PASSTHRU_MSG m = msgOf(ISO15765, c.status, {0xE8, 0x07, 0, 0, 0xAA});
    // Large enough that the subtraction cannot wrap below zero: the first case ends at 999924.
    m.Timestamp = 1000000;
    iso.ConvertRxMsg(m, 0);
    EXPECT_EQ(dataOf(m), (Bytes{0, 0, 0x07, 0xE8}));
    EXPECT_EQ(m.RxStatus & START_OF_MESSAGE, START_OF_MESSAGE);
    EXPECT_EQ(m.ExtraDataIndex, 0u);
    EXPECT_EQ(m.Timestamp, 1000000 - c.back);
  }
}

TEST(IsoReceive, RawCanFramesKeepTheCanConversionAndProtocol) {
  IsoProbe iso;
  iso.setBoard(kPlainBoard);
  // Status 0x10 marks a raw CAN frame. The last 0x02 is the trailer, so 8 record bytes become 7
  // and the protocol changes to CAN.
  PASSTHRU_MSG m = msgOf(ISO15765, 0x10, {0xE8, 0x07, 0, 0, 0x02, 0x41, 0x00, 0x02});
  iso.ConvertRxMsg(m, 0);
  EXPECT_EQ(m.ProtocolID, CAN);
  EXPECT_EQ(dataOf(m), (Bytes{0, 0, 0x07, 0xE8, 0x02, 0x41, 0x00}));
  EXPECT_EQ(m.ExtraDataIndex, 7u);

  ChannelProbe<CP_ISO15765_PS> ps;
  PASSTHRU_MSG r = msgOf(ISO15765_PS, 0x10, {0xE8, 0x07, 0, 0, 0x00});
  ps.ConvertRxMsg(r, 0);
  EXPECT_EQ(r.ProtocolID, CAN_PS);  // as the application writes raw CAN on this channel

  // A record without bytes has no trailer to remove; taking one off the unsigned size would wrap
  // to a huge value.
  PASSTHRU_MSG empty = msgOf(ISO15765, 0x00, {});
  iso.ConvertRxMsg(empty, 0);
  EXPECT_EQ(empty.DataSize, 0u);
}

TEST(IsoFilter, FlowControlFilterFrames) {
  IsoProbe iso;
  iso.setConnectFlags(CAN_ID_BOTH);
  FlowControlFilter f = filterFor(0x18DAF110, 0x18DA10F1, CAN_29BIT_ID | ISO15765_FRAME_PAD);
  install(iso, f, 9);
  // The box gets the parts in the order pattern 0x1C, mask 0x1D, flow control 0x1E, and then the
  // enable 0x17, although the call takes the mask first. The count is asserted because the lines
  // below index into the list.
  ASSERT_EQ(iso.sent.size(), 4u);
  EXPECT_EQ(iso.sent[0], frameOf(6, 0x1C, {0x09, 0x03, 0x90, 0x10, 0xF1, 0xDA, 0x18}));
  EXPECT_EQ(iso.sent[1], frameOf(6, 0x1D, {0x09, 0x03, 0x90, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(iso.sent[2], frameOf(6, 0x1E, {0x09, 0x03, 0x90, 0xF1, 0x10, 0xDA, 0x18}));
  EXPECT_EQ(iso.sent[3], frameOf(6, 0x17, {0x09, 0x03}));
  EXPECT_EQ(iso.flowControl().at(9).inUse, 1u);

  // Clearing makes index 0 the first frame of the next filter. Slot 9 stays occupied but does not
  // clash, as the second filter uses another kind of addressing.
  iso.sent.clear();
  install(iso, filterFor(0x7E8, 0x7E0, ISO15765_ADDR_TYPE, 0xF1, 0x10), 10);
  EXPECT_EQ(iso.sent[0], frameOf(6, 0x1C, {0x0A, 0x03, 0x40, 0xE8, 0x07, 0, 0, 0xF1}));
  EXPECT_EQ(iso.sent[2], frameOf(6, 0x1E, {0x0A, 0x03, 0x40, 0xE0, 0x07, 0, 0, 0x10}));
}

TEST(IsoFilter, ChecksRunInOrder) {
  struct Case {
    const char* text;
    uint32_t code;
    // Damages one aspect of an otherwise valid 11-bit filter, so the expected text names the check
    // that caught it.
    std::function<void(uint32_t&, FlowControlFilter&)> spoil;
  } cases[] = {
      {"ISO15765 : invalid Filter", ERR_INVALID_FILTER_ID,
       [](uint32_t& type, FlowControlFilter&) { type = PASS_FILTER; }},
      {"ISO15765 : invalid Flowcontrolmessageformat", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.flowControl.DataSize = 5; }},
      {"ISO15765 : invalid Maskmessageformat", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.mask.DataSize = 5; }},
      {"ISO15765 : invalid Maskmessage", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.mask.Data[0] = 0x1F; }},
      {"ISO15765 : invalid Maskmessage", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.mask.Data[2] = 0xF0; }},
      {"ISO15765 : invalid Patternmessageformat", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.pattern.DataSize = 3; }},
      {"ISO15765 : Messageflags do not match", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f.pattern.TxFlags = ISO15765_FRAME_PAD; }},
      {"ISO15765 : invalid Maskmessage", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) {
         // The starting filter has 4 bytes and no address byte, so a valid extended-address filter
         // replaces it before the address mask is damaged.
         f = filterFor(0x7E8, 0x7E0, ISO15765_ADDR_TYPE, 1, 2);
         f.mask.Data[4] = 0xF0;
       }},
      {"ISO15765 : invalid Frameformat", ERR_INVALID_MSG,
       [](uint32_t&, FlowControlFilter& f) { f = filterFor(0x7E8, 0x7E0, CAN_29BIT_ID); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IsoProbe iso;
    uint32_t type = FLOW_CONTROL_FILTER;
    FlowControlFilter f = filterFor(0x7E8, 0x7E0);
    c.spoil(type, f);
    const Failure failure = failureOf(
        [&] { iso.StartMsgFilter(type, &f.mask, &f.pattern, &f.flowControl, 0); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.user, c.text);
    // A refused filter must not reach the box at all, since a partly sent one would leave the
    // hardware and the record out of step.
    EXPECT_TRUE(iso.sent.empty());
    EXPECT_EQ(iso.flowControl().at(0).inUse, 0u);
  }

  // The mask of an 11-bit identifier with 0xE3 in its first byte is accepted.
  IsoProbe iso;
  FlowControlFilter f = filterFor(0x7E8, 0x7E0);
  f.mask.Data[0] = 0xE3;
  install(iso, f, 0);
  EXPECT_EQ(iso.flowControl().at(0).inUse, 1u);
}

TEST(IsoFilter, SecondFilterMustBeUnique) {
  struct Case {
    const char* what;
    FlowControlFilter first;
    FlowControlFilter second;
    // Filters of the same kind clash when either the pattern or the flow-control identifier is
    // already taken, even if the other differs. With extended addressing the address byte belongs
    // to the comparison: 0x700 with 0x10 and 0x700 with 0x11 can coexist.
    bool unique;
  } cases[] = {
      {"same flow-control identifier, other pattern", filterFor(0x7E8, 0x7E0),
       filterFor(0x7E9, 0x7E0), false},
      {"same pattern, other flow control", filterFor(0x7E8, 0x7E0), filterFor(0x7E8, 0x7E1), false},
      {"other ECU", filterFor(0x7E8, 0x7E0), filterFor(0x7E9, 0x7E1), true},
      {"same identifiers, other addressing", filterFor(0x7E8, 0x7E0),
       filterFor(0x7E8, 0x7E0, ISO15765_ADDR_TYPE), true},
      {"29-bit twins", filterFor(0x18DAF110, 0x18DA10F1, CAN_29BIT_ID),
       filterFor(0x18DAF111, 0x18DA10F1, CAN_29BIT_ID), false},
      {"extended, same addresses", filterFor(0x600, 0x700, ISO15765_ADDR_TYPE, 0xF1, 0x10),
       filterFor(0x601, 0x700, ISO15765_ADDR_TYPE, 0xF2, 0x10), false},
      {"extended, other target address", filterFor(0x600, 0x700, ISO15765_ADDR_TYPE, 0xF1, 0x10),
       filterFor(0x601, 0x700, ISO15765_ADDR_TYPE, 0xF2, 0x11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoProbe iso;
    // The table mixes 11-bit and 29-bit filters; on a channel connected for 11-bit alone the
    // 29-bit ones would fail with an invalid frame format.
    iso.setConnectFlags(CAN_ID_BOTH);
    install(iso, c.first, 0);
    const Failure f = failureOf([&] { install(iso, c.second, 1); });
    EXPECT_EQ(f.code, c.unique ? STATUS_NOERROR : ERR_NOT_UNIQUE);
    if (!c.unique) {
      EXPECT_EQ(f.user, "ISO15765 : Filter is not unique");
    }
  }
}

TEST(IsoFilter, RecordFollowsOnlySuccessfulCommands) {
  IsoProbe iso;
  // Every part accepted (status 0), but the enable refused (status 0, not 1).
  iso.box = [](const Bytes& f) { return statusAnswer(f, 0); };
  const FlowControlFilter f = filterFor(0x7E8, 0x7E0);
  // Status has opposite meanings within one sequence: 0 accepts a part, while the enable needs 1.
  // Answering 0 throughout therefore gets past three parts and fails at the fourth frame.
  Failure failure = failureOf([&] { install(iso, f, 2); });
  EXPECT_EQ(failure.code, ERR_FAILED);
  EXPECT_EQ(failure.user, "ISO15765 : Hardware could not enable filter");
  EXPECT_EQ(iso.sent.size(), 4u);
  EXPECT_EQ(iso.flowControl().at(2).inUse, 0u);
  // The identifier is recorded in box byte order: 0x7E0 is sent as E0 07 00 00, read here as
  // 0xE0070000.
  EXPECT_EQ(iso.flowControl().at(2).flowControlId, 0xE0070000u);  // filled, not in use

  // A part answered with anything but status 0 stops the sequence.
  iso.sent.clear();
  iso.box = [](const Bytes& f) { return statusAnswer(f, 1); };
  failure = failureOf([&] { install(iso, f, 2); });
  EXPECT_EQ(failure.code, ERR_FAILED);
  EXPECT_EQ(iso.sent.size(), 1u);

  iso.box = isoBoxAccepts;
  // The slot can be used again after the failed attempts, because an entry that is filled but not
  // in use does not block a new filter.
  install(iso, f, 2);
  iso.box = [](const Bytes& fr) { return statusAnswer(fr, 0); };
  failure = failureOf([&] { iso.StopMsgFilter(2); });
  EXPECT_EQ(failure.user, "ISO15765 : Hardware could not stop message filter");
  // A refused stop keeps the record in use, matching a filter that may still be running in the
  // box.
  EXPECT_EQ(iso.flowControl().at(2).inUse, 1u);

  iso.box = isoBoxAccepts;
  iso.sent.clear();
  iso.ClearMsgFilters();
  // A single command clears the filters in the box, whatever their number, and the records are
  // released along with it.
  EXPECT_EQ(iso.sent, std::vector<Bytes>{frameOf(6, 0x10, {})});
  EXPECT_EQ(iso.flowControl().at(2).inUse, 0u);
}

TEST(IsoMixedFormat, RawCanTrafficOnlyWhileMixedFormatIsOn) {
  IsoProbe iso;
  // On this board the identifiers of raw frames are plain little-endian, as the expected frames
  // below assume.
  iso.setBoard(kPlainBoard);
  const PASSTHRU_MSG raw = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x00});
  uint8_t buffer[4200];
  const auto refused = [&](const std::function<void()>& f) {
    const Failure failure = failureOf(f);
    EXPECT_EQ(failure.code, ERR_MSG_PROTOCOL_ID);
    EXPECT_EQ(failure.user, "ISO15765 : ERR_MSG_PROTOCOL_ID");
  };
  refused([&] { iso.CheckTxMsg(raw); });
  refused([&] { iso.BuildTxFrame(raw, buffer, false); });
  refused([&] { iso.StartPeriodicMsg(raw, 0, 100); });
  // The stop calls carry no message whose protocol could be checked, so bit 0x8000 in the slot
  // number is what marks raw CAN.
  refused([&] { iso.StopPeriodicMsg(0x8000); });
  refused([&] { iso.StartMsgFilter(PASS_FILTER, &raw, &raw, nullptr, 0x8001); });
  refused([&] { iso.StopMsgFilter(0x8001); });
  EXPECT_TRUE(iso.sent.empty());

  // GET_CONFIG neither changes the mode nor forgets raw filter slots.
  ASSERT_EQ(iso.rawCanFilters()->allocate(3), 0);
  iso.CheckConfigParam(CAN_MIXED_FORMAT, 1, false);
  EXPECT_EQ(iso.mixedFormat(), 0u);
  EXPECT_TRUE(iso.rawCanFilters()->occupied(0));
  // Checking a value changes nothing either; the box accepting it does.
  iso.CheckConfigParam(CAN_MIXED_FORMAT, 1, true);
  EXPECT_EQ(iso.mixedFormat(), 0u);
  SCONFIG on{CAN_MIXED_FORMAT, 1};
  SCONFIG_LIST list{1, &on};
  // The box accepts with status 1, and then both effects happen: the mode turns on and the raw
  // filter slots are emptied.
  iso.SetConfig(&list);
  EXPECT_EQ(iso.mixedFormat(), 1u);
  EXPECT_FALSE(iso.rawCanFilters()->occupied(0));
  iso.sent.clear();

  EXPECT_TRUE(iso.CheckTxMsg(raw));
  // 13 bytes hold 9 data bytes, one more than a CAN frame takes. The answer is false and not a
  // missing flow-control error, so the message never reached the segmented check.
  EXPECT_FALSE(iso.CheckTxMsg(msgOf(CAN, 0, Bytes(13))));  // the CAN rules apply
  const uint32_t n = iso.BuildTxFrame(raw, buffer, false);
  EXPECT_EQ(Bytes(buffer, buffer + n),
            frameOf(5, 0x04, {0x00, 0xDF, 0x07, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}));

  const PASSTHRU_MSG mask = msgOf(CAN, 0, {0, 0, 0x07, 0xFF});
  // One message serves as mask and pattern, since it is the frames that are under test. A raw
  // filter has no flow-control part, so starting it takes three frames and all four calls together
  // six.
  iso.StartMsgFilter(PASS_FILTER, &mask, &mask, nullptr, 0x8003);
  iso.StopMsgFilter(0x8003);
  iso.StartPeriodicMsg(raw, 4, 100);
  // The periodic slot is started as 4 but stopped as 0x8004, and 0x04 goes out. Filter slots
  // differ: 0x8003 is sent as 0x83, keeping a mark in the top bit.
  iso.StopPeriodicMsg(0x8004);
  ASSERT_EQ(iso.sent.size(), 6u);
  EXPECT_EQ(iso.sent[0], frameOf(5, 0x1C, {0x83, 0x00, 0xFF, 0x07, 0x00, 0x00}));
  EXPECT_EQ(iso.sent[2], frameOf(5, 0x17, {0x83, 0x01}));
  EXPECT_EQ(iso.sent[3], frameOf(5, 0x18, {0x83}));
  EXPECT_EQ(iso.sent[4][1], 5);
  EXPECT_EQ(iso.sent[5], frameOf(5, 0x16, {0x04}));
}

TEST(IsoPeriodic, SingleFrameOnly) {
  IsoProbe iso;
  // The frame holds the slot, the period as four bytes with the low one first (0x1234 becomes 34
  // 12 00 00), the flag byte and then the message with its identifier reversed.
  iso.StartPeriodicMsg(msgOf(ISO15765, ISO15765_FRAME_PAD, {0, 0, 0x07, 0xDF, 0x01, 0x3E}), 2,
                       0x1234);
  iso.StopPeriodicMsg(2);
  EXPECT_EQ(iso.sent,
            (std::vector<Bytes>{frameOf(6, 0x15, {0x02, 0x34, 0x12, 0x00, 0x00, 0x10, 0xDF, 0x07,
                                                  0x00, 0x00, 0x01, 0x3E}),
                                frameOf(6, 0x16, {0x02})}));

  // A message too long for a single frame is a format error here, because periodic transmission
  // has no segmented form to fall back on.
  EXPECT_EQ(failureOf([&] { iso.StartPeriodicMsg(msgOf(ISO15765, 0, Bytes(13)), 0, 100); }).user,
            "ISO15765 : invalid Messageformat");
  EXPECT_EQ(
      failureOf([&] { iso.StartPeriodicMsg(msgOf(ISO15765, CAN_29BIT_ID, Bytes(8)), 0, 100); }).user,
      "ISO15765 : invalid Frameformat");
  // Starting and stopping a periodic message both need status 1, so an answer of 0 makes each fail
  // with its own text.
  iso.box = [](const Bytes& f) { return statusAnswer(f, 0); };
  EXPECT_EQ(failureOf([&] { iso.StartPeriodicMsg(msgOf(ISO15765, 0, Bytes(8)), 0, 100); }).user,
            "ISO15765 : Hardware could not start periodic transmitter");
  EXPECT_EQ(failureOf([&] { iso.StopPeriodicMsg(0); }).user,
            "ISO15765 : Hardware could not stop periodic transmitter");
}

TEST(IsoParams, RangesOfTheIsoParameters) {
  struct Case {
    uint32_t id;
    uint32_t value;
    // Ranges apply when setting: 256 for ISO15765_WFT_MAX is refused on a set but passes on a get.
    // An unsupported parameter such as T3_MAX is refused on a get too.
    bool isSet;
    uint32_t code;
    const char* text;
  } cases[] = {
      {ISO15765_BS, 255, true, STATUS_NOERROR, ""},
      {ISO15765_BS, 256, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {ISO15765_STMIN, 256, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {ISO15765_WFT_MAX, 256, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {ISO15765_WFT_MAX, 256, false, STATUS_NOERROR, ""},
      {BS_TX, 0xFFFF, true, STATUS_NOERROR, ""},
      {BS_TX, 0x100, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {STMIN_TX, 0xFFFE, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {CP_ISO15765::kVendorParam, 255, true, STATUS_NOERROR, ""},
      {CP_ISO15765::kVendorParam, 256, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {CAN_MIXED_FORMAT, 3, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {DATA_RATE, 500000, true, STATUS_NOERROR, ""},
      {DATA_RATE, 600000, true, ERR_INVALID_BAUDRATE, "ISO15765 : Value out of range"},
      {LOOPBACK, 2, true, ERR_NOT_SUPPORTED, "ISO15765 : Value out of range"},
      {SYNC_JUMP_WIDTH, 100, true, STATUS_NOERROR, ""},
      {DATA_BITS, 0, true, ERR_NOT_SUPPORTED, "ISO15765 : unsupported Parameter"},
      {T3_MAX, 0, false, ERR_NOT_SUPPORTED, "ISO15765 : unsupported Parameter"},
      {J1962_PINS, 0x0E06, true, ERR_NOT_SUPPORTED, "ISO15765 : unsupported Parameter"},
  };
  // BS_TX shows a gap in the range: 0xFFFF is accepted as a special value beside the byte range,
  // while 0x100 is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "param " << c.id << " value " << c.value);
    IsoProbe iso;
    const Failure f = failureOf([&] { iso.CheckConfigParam(c.id, c.value, c.isSet); });
    EXPECT_EQ(f.code, c.code);
    if (c.code != STATUS_NOERROR) {
      EXPECT_EQ(f.user, c.text);
    }
  }
}

TEST(IsoPinSwitched, PinsAndGating) {
  CP_ISO15765_PS ps;
  Failure f = failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x1006, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "ISO15765_PS : Value invalid");
  EXPECT_EQ(f.trace, "ISO15765_PS : J1962_PINS invalid value");
  // With this off, other parameters are refused until pins have been selected, even when their own
  // value is in range.
  ps.setDataRateBeforePinsAllowed(false);
  f = failureOf([&] { ps.CheckConfigParam(ISO15765_BS, 8, true); });
  EXPECT_EQ(f.code, ERR_PIN_INVALID);
  EXPECT_EQ(f.user, "ISO15765_PS : no Pin selected");
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(J1962_PINS, 0x0E06, true); }).code, STATUS_NOERROR);
  // The successful J1962_PINS check above validates the value without selecting anything, so the
  // selection is set separately before ISO15765_BS is tried again.
  ps.setPinsSelected(true);
  EXPECT_EQ(failureOf([&] { ps.CheckConfigParam(ISO15765_BS, 8, true); }).code, STATUS_NOERROR);
}

TEST(IsoPinSwitched, ControllerChoiceFromTheUsedResources) {
  struct Case {
    uint16_t resources;
    uint8_t board;
    // Empty when no controller is available. Resource bit 0x0001 blocks handle 6 and moves the
    // channel to 28, bit 0x0002 leaves 6 usable, and both together leave nothing. Boards 37 and 44
    // offer no second controller, so 0x0001 alone is enough there.
    std::optional<uint8_t> handle;
    // Protocol for raw CAN on the same controller, CAN with handle 6 and CAN_CH1 with handle 28.
    // The 0 is not compared when no controller is expected.
    uint32_t raw;
  } cases[] = {
      {0x0000, 20, 6, CAN},         {0x0002, 32, 6, CAN},
      {0x0001, 32, 28, CAN_CH1},    {0x0003, 32, std::nullopt, 0},
      {0x0001, 37, std::nullopt, 0}, {0x0001, 44, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "resources " << c.resources << " board " << int(c.board));
    const auto choice = CP_ISO15765_PS::chooseController(c.resources, c.board);
    // Asserted so that neither optional is read unless both hold a value.
    ASSERT_EQ(choice.has_value(), c.handle.has_value());
    if (choice) {
      EXPECT_EQ(choice->handle, *c.handle);
      EXPECT_EQ(choice->rawCanHwProtocol, c.raw);
    }
  }
}

TEST(IsoIoctl, MultiplexerAndCanControlsOnTheIsoHandle) {
  IsoProbe iso;
  uint32_t value = 2;
  iso.Ioctl(CAN_MULTIPLEXER_CONTROL, &value, nullptr);
  iso.Ioctl(CAN_SET_MODE, &value, nullptr);
  EXPECT_EQ(iso.sent, (std::vector<Bytes>{frameOf(6, 0x25, {0x02}), frameOf(6, 0x2B, {0x02})}));
  // An IOCTL unknown to this channel ends in the CAN handling, which is why the text starts with
  // CAN and not ISO15765.
  EXPECT_EQ(failureOf([&] { iso.Ioctl(DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &value, nullptr); }).user,
            "CAN : unsupported IOCTL_ID");
}

}  // namespace
