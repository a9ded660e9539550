// The debug log's object lines, exact: transfer dumps, K-line transmit
// blocks, read results, K-line confirmations and received data. Objects are
// held in vectors of exactly their bytes, so a read past an object's end is
// caught by the sanitizer run.
#include <gtest/gtest.h>

#include <vector>

#include "ObjectLog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qzusb::formatRead;
using qzusb::formatTransfer;
using qzusb::formatWritten;
using qzusb::LogEntries;

// Folds the entries into one string so a test can compare a whole log output at once. allStamped
// ends true only when no entry has stamped unset, so it is also true for an empty list; compare
// the text as well.
std::string joined(const LogEntries& entries, bool* allStamped = nullptr) {
  std::string out;
  if (allStamped) *allStamped = true;
  for (const auto& e : entries) {
    out += e.text;
    if (allStamped && !e.stamped) *allStamped = false;
  }
  return out;
}

// The group gives the prefix and the object the rest, with a separate fallback for each. Group
// 0x40 has no prefix, so an unlisted object there yields UNKNOWN_OBJECT alone, while an unlisted
// group yields UNKNOWN_GROUP whatever the object number is.
TEST(ObjectLog, LabelsOfGroupsAndObjects) {
  struct Case {
    uint8_t group, object;
    const char* label;
  } cases[] = {
      {0x00, 0x00, "QZ_GID_Driver GetHwSwInfo"},
      {0x00, 0x03, "QZ_GID_Driver QZ_OID_DriverOpenConf"},
      {0x40, 0x00, "HwSwInfo"},
      {0x40, 0x01, "UNKNOWN_OBJECT"},
      {0x01, 0x10, "QZ_GID_DirectAccess UNKNOWN_OBJECT"},
      {0x02, 0xFF, "QZ_GID_Glob QZ_OID_GeneralErrorInd"},
      {0x02, 0x77, "QZ_GID_Glob UNKNOWN_OBJECT"},
      {0x03, 25, "QZ_GID_CanL2 QZ_OID_CanL2RxObjectInd"},
      {0xF0, 43, "QZ_GID_KLine QZ_OID_KLineRxDataInd"},
      {0xFF, 0x04, "QZ_GID_SYS QZ_OID_SystemFlowStatus"},
      {0x55, 0x01, "UNKNOWN_GROUP"},
  };
  for (const auto& c : cases) EXPECT_EQ(qzusb::objectLabel(c.group, c.object), c.label);
}

// The 28 bytes are 3 + 1 pad + 6 + 18. The flag true says that odd objects are followed by a pad
// byte, so AA is printed on the line of the 3-byte object and the next length is read after it.
// Dump lines break after 16 bytes, which leaves 0D 0E of the 18-byte object on a second line.
TEST(ObjectLog, TransferWithSeveralObjectsPaddingAndLongObjects) {
  Bytes data = {0x03, 0x02, 0x02,                    // 3 bytes: no name line, pad byte follows
                0xAA,                                // the pad
                0x06, 0xFF, 0x04, 0x00, 0x01, 0x00,  // flow status
                0x12, 0x03, 0x19};                   // 18-byte CAN indication
  for (uint8_t i = 0; i < 15; ++i) data.push_back(i);
  size_t carry = 0;
  EXPECT_EQ(formatTransfer("rx:", data.data(), data.size(), true, &carry),
            "rx: Len 28\n"
            "    03 02 02 AA\n"
            "    QZ_GID_SYS QZ_OID_SystemFlowStatus\n"
            "    06 FF 04 00 01 00\n"
            "    QZ_GID_CanL2 QZ_OID_CanL2RxObjectInd\n"
            "    12 03 19 00 01 02 03 04 05 06 07 08 09 0A 0B 0C\n"
            "    0D 0E\n");
  // The last object ends exactly with the transfer, and 18 is even, so no pad is outstanding
  // either.
  EXPECT_EQ(carry, 0u);
  // The indentation follows the direction's width; objects the PC writes
  // carry no pad byte.
  const Bytes written = {0x04, 0x00, 0x00, 0xFC, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02};
  // With the pad flag false the second 03 is taken as the next object's length, not as a pad of
  // the first. The indent is the prefix plus one space: 11 + 1 = 12 here, 3 + 1 = 4 for "rx:". A
  // null carry is accepted.
  EXPECT_EQ(formatTransfer("error - tx:", written.data(), written.size(), false, nullptr),
            "error - tx: Len 10\n"
            "            QZ_GID_Driver GetHwSwInfo\n"
            "            04 00 00 FC\n"
            "            03 02 02\n"
            "            03 02 02\n");
}

// carry holds the bytes of an unfinished object still to come and must be passed on from one
// transfer to the next. The 10-byte object shows 4 bytes first and leaves 6, the middle transfer
// takes 3 and leaves 3, the last one finishes it and begins a 4-byte object. "<<" marks bytes that
// go on in the next transfer, ">>" bytes that continue an earlier one.
TEST(ObjectLog, ObjectSplitAcrossTransfersIsMarkedBothSides) {
  size_t carry = 0;
  const Bytes first = {0x04, 0x02, 0x02, 0x00, 0x0A, 0x01, 0x10, 0x01};
  EXPECT_EQ(formatTransfer("rx:", first.data(), first.size(), true, &carry),
            "rx: Len 8\n"
            "    QZ_GID_Glob QZ_OID_GlobDeviceInfoReq\n"
            "    04 02 02 00\n"
            "    QZ_GID_DirectAccess UNKNOWN_OBJECT\n"
            "    0A 01 10 01 <<\n");
  EXPECT_EQ(carry, 6u);
  const Bytes middle = {0x02, 0x03, 0x04};
  EXPECT_EQ(formatTransfer("rx:", middle.data(), middle.size(), true, &carry), "rx: Len 3\n    02 03 04 >> <<\n");
  EXPECT_EQ(carry, 3u);
  const Bytes last = {0x05, 0x06, 0x07, 0x04, 0x01};
  EXPECT_EQ(formatTransfer("rx:", last.data(), last.size(), true, &carry),
            "rx: Len 5\n"
            "    05 06 07 >>\n"
            "    04 01 <<\n");  // only two header bytes: no name yet
  EXPECT_EQ(carry, 2u);
}

TEST(ObjectLog, HostileLengthsNeverReadPastTheTransfer) {
  size_t carry = 0;
  const Bytes tooLong = {0xFF, 0x03, 0x19, 0x00};
  EXPECT_EQ(formatTransfer("rx:", tooLong.data(), tooLong.size(), true, &carry),
            "rx: Len 4\n    QZ_GID_CanL2 QZ_OID_CanL2RxObjectInd\n    FF 03 19 00 <<\n");
  EXPECT_EQ(carry, 252u) << "255 rounded up to its pad byte, 4 seen";
  carry = 0;
  // A length of 0 gives no way to find the next object, so the rest of the transfer is dumped as
  // one line without name or mark, and nothing is carried over.
  const Bytes zero = {0x04, 0x02, 0x02, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(formatTransfer("rx:", zero.data(), zero.size(), true, &carry),
            "rx: Len 7\n    QZ_GID_Glob QZ_OID_GlobDeviceInfoReq\n    04 02 02 00\n    00 01 02\n");
  EXPECT_EQ(carry, 0u);
}

// Byte 4 is the count, followed by groups of three bytes whose last one is the data byte printed.
// Two groups need 2*3+5 = 11 bytes. A count of 3 would need 14, so the two groups present are
// printed and the mismatch is reported. An object that ends before byte 4 counts as 0 groups,
// which still needs 5 bytes.
TEST(ObjectLog, KLineTransmitBlock) {
  struct Case {
    const char* what;
    Bytes object;
    std::string text;
  } cases[] = {
      {"two bytes", {11, 0xF0, 28, 0, 2, 0xE8, 0x03, 0x81, 30, 0, 0x33},
       "00000001234 >>>>K-TX-Data [  2] 81 33\n"},
      {"count beyond the length",
       {11, 0xF0, 28, 0, 3, 0xE8, 0x03, 0x81, 30, 0, 0x33},
       "00000001234 >>>>K-TX-Data [  3] 81 33\n"
       " >>> ********** Quantity*3+5 != Len: 14 <-> 11 ****** <<<\n"},
      {"no count at all", {4, 0xF0, 28, 0}, "00000001234 >>>>K-TX-Data [  0]\n"
                                              " >>> ********** Quantity*3+5 != Len: 5 <-> 4 ****** <<<\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LogEntries e = formatWritten(c.object.data(), 1234);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FALSE(e[0].stamped) << "the line carries its own count";
    EXPECT_EQ(e[0].text, c.text);
  }

  // 81*3+5 = 248 agrees with the length byte, so only the limit of 80 is reported. The 81st data
  // byte, 0x50, is still printed before the message.
  Bytes many = {248, 0xF0, 28, 0, 81};
  for (int i = 0; i < 81; ++i) many.insert(many.end(), {30, 0, static_cast<uint8_t>(i)});
  const std::string text = joined(formatWritten(many.data(), 7));
  EXPECT_EQ(text.substr(0, 34), "00000000007 >>>>K-TX-Data [ 81] 00");
  EXPECT_NE(text.find(" 50\n >>> ********** Quantity is too high, max 80 is allowed: 81 ****** <<<\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Quantity*3+5"), std::string::npos);

  // Group and object number must both match: the first has the K-line group with another object,
  // the second has object 28 in another group.
  for (const Bytes& other : {Bytes{4, 0xF0, 2, 0}, Bytes{11, 0x03, 28, 0, 2, 0, 0, 0, 0, 0, 0}})
    EXPECT_TRUE(formatWritten(other.data(), 1).empty());
}

TEST(ObjectLog, ReadResultsOtherThanZero) {
  struct Case {
    uint16_t result;
    const char* text;
  } cases[] = {
      {1, "<<<< QZRDOBJECT - return QZERR_RD_NO_OBJ_AVAILABLE\n"},
      {4, "<<<< QZRDOBJECT - return QZERR_CHANNEL_OPEN\n"},
      {6, "<<<< QZRDOBJECT - return QZERR_ILLEGALOBJECT\n"},
      {9, "<<<< QZRDOBJECT - return ERROR UNKNOWN VALUE 0x0009\n"},
      {0xBEEF, "<<<< QZRDOBJECT - return ERROR UNKNOWN VALUE 0xBEEF\n"},
  };
  // For these results the object pointer may be null, as only the result code is printed. Codes
  // without a name appear as four hex digits.
  for (const auto& c : cases) {
    bool stamped = false;
    EXPECT_EQ(joined(formatRead(c.result, nullptr, 0), &stamped), c.text);
    EXPECT_TRUE(stamped);
  }
}

// The return code follows the object's own fields: byte 4 in the 5-byte confirmations, byte 8
// after a four-byte speed, byte 6 after the two key bytes. The speed is little-endian, so 80 25 00
// 00 is 0x2580 = 9600. Speed and key bytes get their extra line only on success, and the longer 5
// baud confirmation logs the same lines as the short one.
TEST(ObjectLog, KLineConfirmations) {
  struct Case {
    Bytes object;
    std::string text;
  } cases[] = {
      {{5, 0xF0, 3, 0, 0}, "0000000042 <<<< K-Line initialization success\n"},
      {{5, 0xF0, 3, 0, 7}, "0000000042 <<<< K-Line initialization error - returned 7\n"},
      {{9, 0xF0, 7, 0, 0x80, 0x25, 0, 0, 0}, "0000000042 <<<< K-Line set transfer speed success\n"},
      {{9, 0xF0, 7, 0, 0x80, 0x25, 0, 0, 2}, "0000000042 <<<< K-Line set transfer speed error - returned 2\n"},
      {{9, 0xF0, 11, 0, 0x80, 0x25, 0, 0, 0},
       "0000000042 <<<< K-Line get transfer speed success\n0000000042 <<<< K-Line baudrate --> 9600bps\n"},
      {{9, 0xF0, 11, 0, 0x80, 0x25, 0, 0, 1}, "0000000042 <<<< K-Line get transfer speed error - returned 1\n"},
      {{5, 0xF0, 29, 0, 0}, "0000000042 <<<< K-Line tx block with inter byte space success\n"},
      {{5, 0xF0, 31, 0, 3}, "0000000042 <<<< K-Line enable fast initialization error - returned 3\n"},
      {{7, 0xF0, 35, 0, 0x08, 0x08, 0},
       "0000000042 <<<< K-Line 5 baud init success\n0000000042 <<<< K-Line key bytes --> 08 08\n"},
      {{10, 0xF0, 35, 0, 0x94, 0x8F, 0, 0x11, 0x22, 0},
       "0000000042 <<<< K-Line 5 baud init success\n0000000042 <<<< K-Line key bytes --> 94 8F\n"},
      {{7, 0xF0, 35, 0, 0x08, 0x08, 5}, "0000000042 <<<< K-Line 5 baud init error - returned 5\n"},
      {{5, 0xF0, 41, 0, 0}, "0000000042 <<<< K-Line reset timer success\n"},
      {{5, 0xF0, 49, 0, 0}, "<<<< K-Line set rx inter byte timeout success\n"},
      {{5, 0xF0, 49, 0, 4}, "<<<< K-Line set rx inter byte timeout error - returned 4\n"},
      // Too short to hold the error code, or not a K-line confirmation.
      {{4, 0xF0, 3, 0}, ""},
      {{8, 0xF0, 11, 0, 0x80, 0x25, 0, 0}, ""},
      {{5, 0x03, 3, 0, 0}, ""},
      {{5, 0xF0, 2, 0, 0}, ""},
  };
  // 42 is the count that appears as ten digits at the start of the lines, one digit fewer than on
  // transmit lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.object));
    const LogEntries e = formatRead(0, c.object.data(), 42);
    EXPECT_EQ(joined(e), c.text);
    // Lines with their own count take no time prefix; the one without does.
    for (const auto& entry : e) EXPECT_EQ(entry.stamped, c.object[2] == 49);
  }
}

TEST(ObjectLog, KLineReceivedData) {
  // Three bytes, times 5, 300 (big), 10; length 3*3+10 = 19, rounded to 20.
  const Bytes three = {20, 0xF0, 43, 0, 0, 0, 0, 0, 0, 3, 5, 0, 0x83, 0x2C, 0x01, 0xF1, 10, 0, 0x09, 0};
  // Byte 8 is the receive error, byte 9 the count, and from byte 10 each group is a little-endian
  // time and a data byte: 2C 01 F1 is time 300, data F1. Positions count from 0, so 300 stands at
  // position 1. The length check allows for the pad, and the raw object follows in hex.
  EXPECT_EQ(joined(formatRead(0, three.data(), 1)),
            "<< K-RX-Data [03]\n"
            "   83 F1 09\n"
            "<< K-RX-Times     5 300 10\n"
            " ********** BIG Interbyte-Time at position: 1 ******\n"
            "<<<< QZRDOBJECT [20]\n"
            "     14 F0 2B 00 00 00 00 00 00 03 05 00 83 2C 01 F1\n"
            "     0A 00 09 00\n");

  // A large first time is no inter-byte time; a receive error; a count the
  // length does not hold (only the whole groups inside it are read).
  const Bytes bad = {14, 0xF0, 43, 0, 0, 0, 0, 0, 0x21, 9, 0xFF, 0x0F, 0x55, 1};
  // The 4 bytes after the header hold one whole group, FF 0F 55, so the trailing 01 is left out of
  // data and times and shows up only in the raw dump. The claimed 9 groups would need 9*3+10 = 37
  // bytes. The error 0x21 is printed in hex.
  EXPECT_EQ(joined(formatRead(0, bad.data(), 1)),
            "<< K-RX-Data [09]\n"
            "   55\n"
            "<< K-RX-Times     4095\n"
            " ********** Quantity*3+10 != Len: 37 <-> 14 ******\n"
            "<< K-RX-Error: 21 *********************\n"
            "<<<< QZRDOBJECT [14]\n"
            "     0E F0 2B 00 00 00 00 00 21 09 FF 0F 55 01\n");

  // 81*3+10 = 253, padded to 254, is the largest count whose length still fits the length byte.
  // Filling with 1 makes each time 0x0101 = 257, which is reported as big from position 1 on.
  Bytes many = {254, 0xF0, 43, 0, 0, 0, 0, 0, 0, 81};
  while (many.size() < 254) many.push_back(1);
  const std::string text = joined(formatRead(0, many.data(), 1));
  EXPECT_NE(text.find(" ********** Quantity is too high, max 80 is allowed: 81 ******\n"), std::string::npos);
  EXPECT_EQ(text.find("Quantity*3+10"), std::string::npos) << "81 groups fill 254 bytes exactly";
  EXPECT_NE(text.find(" ********** BIG Interbyte-Time at position: 1 ******\n"), std::string::npos);

  // Without a count byte the object is treated as 0 groups, which needs 10 bytes. No error line
  // appears, since the object ends before byte 8.
  const Bytes tiny = {4, 0xF0, 43, 0};
  EXPECT_EQ(joined(formatRead(0, tiny.data(), 1)),
            "<< K-RX-Data [00]\n"
            "<< K-RX-Times    \n"
            " ********** Quantity*3+10 != Len: 10 <-> 4 ******\n"
            "<<<< QZRDOBJECT [04]\n"
            "     04 F0 2B 00\n");
}

}  // namespace
