// The lines the exports write, formatted by CExportTrace from the settings of
// a CDbgData read out of a test registry, captured instead of traced.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/DbgData.h"
#include "api/ExportTrace.h"
#include "support/TestEnv.h"
#include "j2534.h"

namespace {

using Lines = std::vector<std::string>;

// Stands in for the real trace output and collects the lines, so that a test can compare them
// exactly, including the line ends.
class Capture final : public TraceOut {
 public:
  void line(const std::string& text) override { lines.push_back(text); }
  // Hands over the lines and leaves the list empty, so each comparison sees just what was written
  // since the previous one.
  Lines take() { return std::exchange(lines, {}); }
  Lines lines;
};

PASSTHRU_MSG message(uint32_t protocolId, std::initializer_list<uint8_t> data) {
  PASSTHRU_MSG msg;
  // Clearing the whole structure gives the fields a test does not set a known value, such as the
  // TxFlags of 0x00000000 in the expected lines. The data list must fit into msg.Data, since its
  // length is not checked.
  std::memset(&msg, 0, sizeof msg);
  msg.ProtocolID = protocolId;
  msg.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), msg.Data);
  return msg;
}

// Connects the three parts of the trace: the registry settings read into dbg_, the formatter
// trace_ that consults them, and the capture out_ that receives its lines. A test calls settings,
// usually remembers a channel's protocol, calls trace methods and then compares what take returns.
// Settings can be changed in the middle of a test, because trace_ works on the same dbg_.
class ExportTraceTest : public testenv::EnvTest {
 protected:
  // The two levels differ in bit 0x40000000 alone, which selects names instead of numbers. The top
  // bit turns tracing on, and the low bits choose which calls are traced.
  static constexpr uint32_t kSymbols = 0xC000001F;
  static constexpr uint32_t kValues = 0x8000001F;

  // Settings as PassThruOpen reads them; dataBytes 0 leaves "Dbg Data Num" out.
  void settings(uint32_t level, uint32_t dataBytes = 0) {
    auto key = machineKey("Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver");
    key.setDword("Dbg Level", level);
    // Leaving the value out does not delete one written earlier in the same test, so a limit set
    // once stays in the registry for later calls.
    if (dataBytes != 0) key.setDword("Dbg Data Num", dataBytes);
    dbg_.readSettings();
  }

  // dbg_ and out_ must be declared before trace_, because members are constructed in this order
  // and trace_ is built from the other two.
  CDbgData dbg_;
  Capture out_;
  CExportTrace trace_{dbg_, out_};
};

TEST(DumpLines, SixteenBytesALineWithASeparatorAfterTheEighth) {
  std::vector<uint8_t> data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    uint32_t size;
    uint32_t maxBytes;
    Lines expected;
  };
  // The smaller of size and maxBytes decides how many bytes appear: 20 with a limit of 4 gives
  // four, 3 with the same limit gives three. If either is 0 there is no line at all, not even an
  // empty one. The separator follows the eighth byte even when the data end there, so a dump of 8
  // bytes ends in a colon and a space.
  const Case cases[] = {
      {20, 100,
       {"        A0 A1 A2 A3 A4 A5 A6 A7 : A8 A9 AA AB AC AD AE AF \n",
        "        B0 B1 B2 B3 \n"}},
      {16, 100, {"        A0 A1 A2 A3 A4 A5 A6 A7 : A8 A9 AA AB AC AD AE AF \n"}},
      {8, 100, {"        A0 A1 A2 A3 A4 A5 A6 A7 : \n"}},
      {20, 4, {"        A0 A1 A2 A3 \n"}},
      {3, 4, {"        A0 A1 A2 \n"}},
      {0, 100, {}},
      {20, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumpLines(data.data(), c.size, c.maxBytes), c.expected)
        << "size " << c.size << " max " << c.maxBytes;
  }
}

TEST(DumpLines, NeverReadsBeyondTheMessageData) {
  // An application's DataSize is not trusted beyond the data field.
  std::vector<uint8_t> data(PASSTHRU_MSG_DATA_SIZE, 0x55);
  // Size and limit are both at their maximum, so neither of them can stop the loop; the size of
  // the data field has to. The resulting line count shows that the dump ended exactly at its last
  // byte.
  Lines lines = dumpLines(data.data(), 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(lines.size(), PASSTHRU_MSG_DATA_SIZE / 16);
}

TEST_F(ExportTraceTest, DataNumberLimitsTheDumpOfAMessage) {
  settings(kSymbols, 4);
  PASSTHRU_MSG msg = message(CAN, {0, 0, 7, 0xE0, 0x02, 0x01, 0x00});
  trace_.dump("PassThruWriteMsgs pMsg->Data", &msg);
  // A null message writes nothing, not even the heading, which is why the expected lines hold a
  // single dump. That dump stops after 4 of the 7 bytes because of the limit in the settings.
  trace_.dump("PassThruWriteMsgs pMsg->Data", nullptr);
  EXPECT_EQ(out_.take(), (Lines{"PassThruWriteMsgs pMsg->Data :\n", "        00 00 07 E0 \n"}));
}

TEST_F(ExportTraceTest, WriteMsgsArgumentsInBothModes) {
  PASSTHRU_MSG msg = message(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00});
  msg.TxFlags = 0x100;
  uint32_t count = 1;

  settings(kSymbols);
  // Protocols are remembered under the channel number without the upper half of the handle. The
  // handle 0x10001 is therefore looked up, and shown in symbolic mode, as channel 1; in value mode
  // the full handle is printed.
  dbg_.remember(1, CAN);
  trace_.writeMsgsArguments(0x10001, &msg, &count, 100);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruWriteMsgs : ChannelID            = 0x00000001 (CAN)\n",
                   "PassThruWriteMsgs : pMsg->ProtocolID     = CAN\n",
                   "PassThruWriteMsgs : pMsg->TxFlags        = (0x00000100) CAN_29BIT_Id\n",
                   "PassThruWriteMsgs : pMsg->DataSize       = 0x00000007\n",
                   "PassThruWriteMsgs : *pNumMsgs            = 1\n",
                   "PassThruWriteMsgs : Timeout              = 100\n",
                   "PassThruWriteMsgs pMsg->Data :\n", "        00 00 07 DF 02 01 00 \n"}));

  settings(kValues);
  trace_.writeMsgsArguments(0x10001, &msg, &count, 100);
  Lines values = out_.take();
  // Both modes write the same eight lines: six arguments, the heading of the dump and one dump
  // line. The mode changes just how the arguments are written.
  ASSERT_EQ(values.size(), 8u);
  EXPECT_EQ(values[0], "PassThruWriteMsgs : ChannelID            = 0x00010001\n");
  EXPECT_EQ(values[1], "PassThruWriteMsgs : pMsg->ProtocolID     = 0x00000005\n");
  EXPECT_EQ(values[2], "PassThruWriteMsgs : pMsg->TxFlags        = 0x00000100\n");

  // NULL pointers of a call that is about to fail are left out, not read.
  settings(kSymbols);
  trace_.writeMsgsArguments(0x10001, nullptr, nullptr, 0);
  EXPECT_EQ(out_.take(), (Lines{"PassThruWriteMsgs : ChannelID            = 0x00000001 (CAN)\n",
                                "PassThruWriteMsgs : Timeout              = 0\n"}));
}

// The name behind a channel number comes from what was remembered at connect time, not from the
// call being traced. Channel 2 was remembered twice and shows the later protocol. Channel 3 was
// forgotten and is reported as invalid, though its line is still written.
TEST_F(ExportTraceTest, ChannelsNameTheProtocolTheyWereConnectedWith) {
  settings(kSymbols);
  // Protocol 0 marks a device handle. Such a handle is printed in full as 0x00010000, because
  // cutting it down like a channel would leave 0.
  dbg_.remember(0x10000, 0);
  dbg_.remember(2, ISO15765);
  dbg_.remember(3, CAN);
  dbg_.forget(3);
  dbg_.remember(2, CAN);  // another device's channel 2: the last one wins
  trace_.disconnectArguments(0x10002);
  trace_.disconnectArguments(0x10003);
  trace_.ioctlArguments(0x10000, READ_VBATT, nullptr);
  EXPECT_EQ(out_.take(), (Lines{"PassThruDisconnect : ChannelID = 0x00000002 (CAN)\n",
                                "PassThruDisconnect : ChannelID = 0x00000003 (INVALId ChannelId)\n",
                                "PassThruIoctl : ChannelID = 0x00010000 (DEVICE_ID)\n",
                                "PassThruIoctl : IoctlID   = READ_VBATT\n"}));
}

TEST_F(ExportTraceTest, ReadMsgsResultShowsTheFirstMessageRead) {
  PASSTHRU_MSG msgs[2] = {message(CAN, {0, 0, 7, 0xE8, 0x41}), message(CAN, {1})};
  // 0x109 is 0x100 + 0x008 + 0x001, and the names appear from the highest bit to the lowest:
  // CAN_29BIT_Id, TX_DONE, TX_MSG_TYPE.
  msgs[0].RxStatus = 0x109;
  msgs[0].Timestamp = 123456;
  msgs[0].ExtraDataIndex = 5;
  // Two messages were read, but the trace describes just the first; the count in the result line
  // is the sign of the second.
  uint32_t count = 2;
  settings(kSymbols);
  trace_.readMsgsResult(true, STATUS_NOERROR, msgs, &count);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruReadMsgs : return = STATUS_NOERROR, *pNumMsgs = 2\n",
                   "PassThruReadMsgs : pMsgCurrent->ProtocolID     = CAN\n",
                   "PassThruReadMsgs : pMsgCurrent->RxStatus       = (0x00000109) CAN_29BIT_Id | "
                   "TX_DONE | TX_MSG_TYPE\n",
                   "PassThruReadMsgs : pMsgCurrent->Timestamp      = 123456\n",
                   "PassThruReadMsgs : pMsgCurrent->DataSize       = 0x00000005\n",
                   "PassThruReadMsgs : pMsgCurrent->ExtraDataIndex = 0x00000005\n",
                   "PassThruReadMsgs pMsgCurrent->Data :\n", "        00 00 07 E8 41 \n"}));

  // With a count of 0 the message lines must disappear even though msgs still holds the old data,
  // since nothing was read into it by this call.
  count = 0;
  settings(kValues);
  trace_.readMsgsResult(true, ERR_BUFFER_EMPTY, msgs, &count);
  // When the channel was not found, a fixed text replaces the return code and the count.
  trace_.readMsgsResult(false, ERR_INVALID_CHANNEL_ID, msgs, &count);
  EXPECT_EQ(out_.take(), (Lines{"PassThruReadMsgs : return = 0x00000010, *pNumMsgs = 0\n",
                                "PassThruReadMsgs : invalid channel ID\n"}));
}

TEST_F(ExportTraceTest, ResultLines) {
  struct Case {
    uint32_t level;
    bool lu;
    const char* name;
    bool found;
    uint32_t code;
    const char* expected;
  };
  // The two result methods differ in value mode: result prints eight hexadecimal digits, resultLu
  // a plain decimal number, so ERR_INVALID_IOCTL_ID appears as 15. If found is false, the text
  // about the invalid ID is written in both modes and no return code is shown.
  // ERR_INVALID_DEVICE_ID has no name in the symbolic output and is printed as UNKNOWN with its
  // number 0x0000001A.
  const Case cases[] = {
      {kSymbols, false, "PassThruDisconnect", true, STATUS_NOERROR,
       "PassThruDisconnect : return = STATUS_NOERROR\n"},
      {kValues, false, "PassThruDisconnect", true, ERR_INVALID_CHANNEL_ID,
       "PassThruDisconnect : return = 0x00000002\n"},
      {kSymbols, false, "PassThruStopMsgFilter", false, ERR_INVALID_CHANNEL_ID,
       "PassThruStopMsgFilter : invalid channel ID\n"},
      {kSymbols, true, "PassThruIoctl", true, ERR_INVALID_DEVICE_ID,
       "PassThruIoctl : return = UNKNOWN(0x0000001A)\n"},
      {kValues, true, "PassThruIoctl", true, ERR_INVALID_IOCTL_ID, "PassThruIoctl : return = 15\n"},
      {kValues, true, "PassThruIoctl", false, ERR_INVALID_CHANNEL_ID,
       "PassThruIoctl : invalid channel ID\n"},
      {kValues, true, "PassThruReadVersion", false, ERR_INVALID_DEVICE_ID,
       "PassThruReadVersion : invalid device ID\n"},
      {kValues, true, "PassThruSetProgrammingVoltage", true, ERR_PIN_INVALID,
       "PassThruSetProgrammingVoltage : return = 19\n"},
      {kSymbols, true, "PassThruSetProgrammingVoltage", false, ERR_INVALID_DEVICE_ID,
       "PassThruSetProgrammingVoltage : invalid device ID\n"},
  };
  for (const Case& c : cases) {
    // The settings are read again for each case because the level changes from row to row.
    settings(c.level);
    if (c.lu) {
      trace_.resultLu(c.name, c.found, c.code);
    } else {
      trace_.result(c.name, c.found, c.code);
    }
    EXPECT_EQ(out_.take(), Lines{c.expected}) << c.expected;
  }

  uint32_t channel = 0x10001;
  settings(kSymbols);
  trace_.connectResult(true, STATUS_NOERROR, &channel);
  // A null pointer is printed as NULL instead of being read. With a valid pointer the ID is shown
  // even if the call failed, as the last of the four expected lines demonstrates.
  trace_.connectResult(true, ERR_NULL_PARAMETER, nullptr);
  trace_.connectResult(false, ERR_INVALID_DEVICE_ID, &channel);
  settings(kValues);
  trace_.connectResult(true, ERR_INVALID_BAUDRATE, &channel);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruConnect : return = STATUS_NOERROR, *pChannelID = 0x00010001\n",
                   "PassThruConnect : return = ERR_NULL_PARAMETER, *pChannelID = NULL\n",
                   "PassThruConnect : invalid device ID\n",
                   "PassThruConnect : return = 0x00000019, *pChannelID = 0x00010001\n"}));
}

TEST_F(ExportTraceTest, SetConfigListsEveryParameter) {
  // The meaning of a value depends on its parameter: 1 is ON for LOOPBACK, ODD_PARITY for PARITY
  // and 7 Databits for DATA_BITS. The last two entries leave the known ranges, one with a value
  // and one with a parameter ID that has no name.
  SCONFIG params[] = {{DATA_RATE, 500000}, {LOOPBACK, 1},     {NETWORK_LINE, 2},
                      {PARITY, 1},         {DATA_BITS, 1},    {FIVE_BAUD_MOD, 3},
                      {PARITY, 9},         {0x10001, 0xFFFFFFFF}};
  SCONFIG_LIST list{static_cast<uint32_t>(std::size(params)), params};

  settings(kSymbols);
  dbg_.remember(1, ISO9141);
  trace_.ioctlArguments(0x10001, SET_CONFIG, &list);
  // Names are right-aligned to 16 characters; the longer UNKNOWN text simply runs over. Values
  // without names are printed as signed decimals, so 0xFFFFFFFF becomes -1.
  EXPECT_EQ(out_.take(), (Lines{"PassThruIoctl : ChannelID = 0x00000001 (ISO9141)\n",
                                "PassThruIoctl : IoctlID   = SET_CONFIG\n",
                                "     ID Value =        DATA_RATE - Value = 500000\n",
                                "     ID Value =         LOOPBACK - Value = ON\n",
                                "     ID Value =     NETWORK_LINE - Value = BUS_MINUS\n",
                                "     ID Value =           PARITY - Value = ODD_PARITY\n",
                                "     ID Value =        DATA_BITS - Value = 7 Databits\n",
                                "     ID Value =    FIVE_BAUD_MOD - Value = Fivebaud - 9141 Init\n",
                                "     ID Value =           PARITY - Value = UNKNOWN(0x00000009)\n",
                                "     ID Value = UNKNOWN(0x00010001) - Value = -1\n"}));

  settings(kValues);
  trace_.ioctlArguments(0x10001, SET_CONFIG, &list);
  Lines values = out_.take();
  // Eleven lines are two for the call, a SET_CONFIG heading that the symbolic form does not have,
  // and one for each of the eight parameters. The ID has at least two hexadecimal digits and grows
  // when needed, as 0x01 and 0x10001 show.
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(values[0], "PassThruIoctl : ChannelID = 0x00010001\n");
  EXPECT_EQ(values[1], "PassThruIoctl : IoctlID   = 0x00000002\n");
  EXPECT_EQ(values[2], "PassThruIoctl : SET_CONFIG:\n");
  EXPECT_EQ(values[3], "     ID Value = 0x01 - Value = 500000\n");
  EXPECT_EQ(values[4], "     ID Value = 0x03 - Value = 1\n");
  EXPECT_EQ(values[10], "     ID Value = 0x10001 - Value = -1\n");
}

// The ioctl ID decides how the input pointer is read: as a byte array for FIVE_BAUD_INIT, as a
// number for the multiplexer and as a message for FAST_INIT. An ID passed with the wrong kind of
// pointer would make the trace read foreign memory.
TEST_F(ExportTraceTest, KLineIoctlDetails) {
  settings(kSymbols);
  dbg_.remember(1, ISO14230);
  uint8_t address = 0x33;
  SBYTE_ARRAY fiveBaud{1, &address};
  uint32_t pin = 7;
  PASSTHRU_MSG start = message(ISO14230, {0xC1, 0x33, 0xF1, 0x81});
  PASSTHRU_MSG answer = message(ISO14230, {0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F, 0xC0});
  // These three fields belong to received messages. They appear in the pOut lines, whereas the
  // request is shown with its TxFlags instead.
  answer.RxStatus = 0x02;
  answer.Timestamp = 99;
  answer.ExtraDataIndex = 7;

  trace_.ioctlArguments(0x10001, FIVE_BAUD_INIT, &fiveBaud);
  trace_.ioctlArguments(0x10001, K_LINE_MULTIPLEXER_CONTROL, &pin);
  trace_.ioctlArguments(0x10001, FAST_INIT, &start);
  trace_.ioctlOutput(FAST_INIT, &answer);
  // This call and the next one write nothing: the first has no output message, and the voltage
  // reading is not traced here. The expected lines therefore end with the dump of the answer.
  trace_.ioctlOutput(FAST_INIT, nullptr);
  trace_.ioctlOutput(READ_VBATT, &pin);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruIoctl : ChannelID = 0x00000001 (ISO14230)\n",
                   "PassThruIoctl : IoctlID   = FIVE_BAUD_INIT\n",
                   "                ECU-Adr: 0x33\n",
                   "PassThruIoctl : ChannelID = 0x00000001 (ISO14230)\n",
                   "PassThruIoctl : IoctlID   = K_LINE_MULTIPLEXER_CONTROL\n",
                   "PassThruIoctl : Pin       = 7\n",
                   "PassThruIoctl : ChannelID = 0x00000001 (ISO14230)\n",
                   "PassThruIoctl : IoctlID   = FAST_INIT\n",
                   "PassThruIoctl : pIn->ProtocolID     = ISO14230\n",
                   "PassThruIoctl : pIn->TxFlags        = (0x00000000)\n",
                   "PassThruIoctl : pIn->DataSize       = 0x00000004\n",
                   "PassThruIoctl pIn->Data :\n",
                   "        C1 33 F1 81 \n",
                   "PassThruIoctl : pOut->ProtocolID     = ISO14230\n",
                   "PassThruIoctl : pOut->RxStatus       = (0x00000002) START_OF_MESSAGE\n",
                   "PassThruIoctl : pOut->Timestamp      = 99\n",
                   "PassThruIoctl : pOut->DataSize       = 0x00000007\n",
                   "PassThruIoctl : pOut->ExtraDataIndex = 0x00000007\n",
                   "PassThruIoctl pOut->Data :\n",
                   "        83 F1 33 C1 EF 8F C0 \n"}));
}

TEST_F(ExportTraceTest, FilterAndPeriodicArguments) {
  PASSTHRU_MSG mask = message(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = message(ISO15765, {0x00, 0x00, 0x07, 0xE8});
  PASSTHRU_MSG flow = message(ISO15765, {0x00, 0x00, 0x07, 0xE0});
  // Flags that differ from those of mask and pattern prove that the third block is taken from the
  // flow control message itself.
  flow.TxFlags = 0x40;
  uint32_t filterId = 0;

  settings(kValues);
  // The three messages are traced in the order mask, pattern, flow control, each followed directly
  // by its own dump. The field names are padded to one common width, so the equal signs line up
  // across all three.
  trace_.startFilterArguments(0x10001, FLOW_CONTROL_FILTER, &mask, &pattern, &flow);
  trace_.startFilterResult(true, STATUS_NOERROR, &filterId);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruStartMsgFilter : ChannelID  = 0x00010001\n",
                   "PassThruStartMsgFilter : FilterType = 0x00000003\n",
                   "PassThruStartMsgFilter : pMaskMsg->ProtocolID        = 0x00000006\n",
                   "PassThruStartMsgFilter : pMaskMsg->TxFlags           = 0x00000000\n",
                   "PassThruStartMsgFilter : pMaskMsg->DataSize          = 0x00000004\n",
                   "PassThruStartMsgFilter pMaskMsg->Data :\n",
                   "        FF FF FF FF \n",
                   "PassThruStartMsgFilter : pPatternMsg->ProtocolID     = 0x00000006\n",
                   "PassThruStartMsgFilter : pPatternMsg->TxFlags        = 0x00000000\n",
                   "PassThruStartMsgFilter : pPatternMsg->DataSize       = 0x00000004\n",
                   "PassThruStartMsgFilter pPatternMsg->Data :\n",
                   "        00 00 07 E8 \n",
                   "PassThruStartMsgFilter : pFlowControlMsg->ProtocolID = 0x00000006\n",
                   "PassThruStartMsgFilter : pFlowControlMsg->TxFlags    = 0x00000040\n",
                   "PassThruStartMsgFilter : pFlowControlMsg->DataSize   = 0x00000004\n",
                   "PassThruStartMsgFilter pFlowControlMsg->Data :\n",
                   "        00 00 07 E0 \n",
                   "PassThruStartMsgFilter : return = 0x00000000, *pFilterID = 0\n"}));

  settings(kSymbols);
  dbg_.remember(1, ISO15765);
  uint32_t msgId = 3;
  // For a periodic message the interval comes between the message fields and the dump, and the
  // heading of that dump uses a shorter name than the other lines. The tests compare these texts
  // literally, so a change to the format has to be made in both places.
  trace_.startPeriodicArguments(0x10001, &pattern, 2000);
  trace_.startPeriodicResult(true, STATUS_NOERROR, &msgId);
  // The same message ID is printed in decimal when it is returned, as 3, and in hexadecimal when
  // it is passed in to be stopped, as 0x00000003.
  trace_.stopPeriodicArguments(0x10001, 3);
  trace_.stopFilterArguments(0x10001, 0x8001);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruStartPeriodicMsg : ChannelID            = 0x00000001 (ISO15765)\n",
                   "PassThruStartPeriodicMsg : pMsg->ProtocolID     = ISO15765\n",
                   "PassThruStartPeriodicMsg : pMsg->TxFlags        = (0x00000000)\n",
                   "PassThruStartPeriodicMsg : pMsg->DataSize       = 0x00000004\n",
                   "PassThruStartPeriodicMsg : TimeInterval         = 2000\n",
                   "PassThruStartPeriodic pMsg->Data :\n",
                   "        00 00 07 E8 \n",
                   "PassThruStartPeriodicMsg : return = STATUS_NOERROR, *pMsgID = 3\n",
                   "PassThruStopPeriodicMsg : ChannelID = 0x00000001 (ISO15765)\n",
                   "PassThruStopPeriodicMsg : MsgID     = 0x00000003\n",
                   "PassThruStopMsgFilter : ChannelID = 0x00000001 (ISO15765)\n",
                   "PassThruStopMsgFilter : FilterID     = 0x00008001\n"}));
}

TEST_F(ExportTraceTest, DeviceLevelArguments) {
  settings(kSymbols);
  // The connect flags stay a plain hexadecimal number in both modes, unlike the TxFlags of a
  // message, which are spelled out by name.
  trace_.connectArguments(0x10000, ISO15765, 0x100, 500000);
  trace_.programmingVoltageArguments(12, SHORT_TO_GROUND);
  trace_.openResult(STATUS_NOERROR, nullptr);
  settings(kValues);
  trace_.connectArguments(0x10000, ISO15765, 0x100, 500000);
  // VOLTAGE_OFF has all 32 bits set and is printed unsigned, as 4294967295. The parameter values
  // of SET_CONFIG are signed, where the same bits give -1.
  trace_.programmingVoltageArguments(15, VOLTAGE_OFF);
  uint32_t device = 0x10000;
  trace_.openResult(ERR_DEVICE_NOT_CONNECTED, &device);
  EXPECT_EQ(out_.take(),
            (Lines{"PassThruConnect : DeviceID = 0x00010000, ProtocolID = ISO15765, Flags = "
                   "0x00000100, BaudRate = 500000\n",
                   "PassThruSetProgrammingVoltage : PinNumber = 12\n",
                   "PassThruSetProgrammingVoltage : Voltage = SHORT_TO_GROUND\n",
                   "PassThruOpen : return = STATUS_NOERROR, *pDeviceID = NULL\n",
                   "PassThruConnect : DeviceID = 0x00010000, ProtocolID = 0x00000006, Flags = "
                   "0x00000100, BaudRate = 500000\n",
                   "PassThruSetProgrammingVoltage : PinNumber = 15\n",
                   "PassThruSetProgrammingVoltage : Voltage = 4294967295\n",
                   "PassThruOpen : return = 0x00000008, *pDeviceID = 0x00010000\n"}));
}

TEST_F(ExportTraceTest, SettingsFromTheRegistry) {
  auto key = machineKey("Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver");
  // Of the low bits just 0x2 is set, so reading is traced and writing is not. The two top bits
  // turn on tracing and names.
  key.setDword("Dbg Level", 0xC0000002);
  key.setDword("Dbg Data Num", 4);
  dbg_.readSettings();
  EXPECT_TRUE(dbg_.traces(CDbgData::kReadMsgs));
  EXPECT_FALSE(dbg_.traces(CDbgData::kWriteMsgs));
  EXPECT_TRUE(dbg_.symbolic());
  EXPECT_EQ(dbg_.dataBytes(), 4u);

  // Without "Dbg Level" the defaults come back, whatever the data number says.
  key.removeValue("Dbg Level");
  dbg_.readSettings();
  EXPECT_FALSE(dbg_.tracing());
  EXPECT_EQ(dbg_.dataBytes(), 100u);

  // A missing key keeps what was read before.
  key.setDword("Dbg Level", 0x80000000);
  dbg_.readSettings();
  plat::reg::Key::removeTree(plat::reg::Root::LocalMachine,
                             "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver");
  dbg_.readSettings();
  EXPECT_TRUE(dbg_.tracing());
  EXPECT_FALSE(dbg_.symbolic());
}

}  // namespace
