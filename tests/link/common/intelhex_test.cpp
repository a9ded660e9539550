// The Intel-hex reader under each download's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/IntelHex.h"

namespace {

using linklayer::hex::Action;
using linklayer::hex::Error;
using linklayer::hex::Policy;
using linklayer::hex::Reader;
using linklayer::hex::Record;

// Feeds small Intel-hex texts to Reader under different Policy settings and compares the records,
// the first error and its line. readAll drains a reader into a Result, and dataOf reduces that to
// data bytes with their absolute addresses. The same text is often read under several policies,
// because what one download tolerates another refuses. A few tests call Reader directly to check
// what it reports after it has ended or failed.
struct Result {
  std::vector<Record> records;
  Error error = Error::None;
  size_t errorLine = 0;
};

// Reads until the reader returns something other than a record. Records handed out before an error
// stay in the result, so a failed reading can still contain data.
Result readAll(const std::string& text, const Policy& policy) {
  Result r;
  Reader reader(text, policy);
  Record rec;
  Reader::Status status;
  while ((status = reader.next(&rec)) == Reader::Status::Record) r.records.push_back(rec);
  r.error = reader.error();
  r.errorLine = reader.errorLine();
  // The last status and the stored error must agree: Error status exactly when an error code is
  // set.
  EXPECT_EQ(status == Reader::Status::Error, r.error != Error::None);
  return r;
}

// Data bytes at their absolute addresses, in reading order.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> dataOf(const Result& r) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (const auto& rec : r.records) {
    // Base records are left out because the reader has already added their value to the address of
    // each data record.
    if (rec.action == Action::Data) out.emplace_back(rec.address, rec.data);
  }
  return out;
}

// The last byte of a record brings the sum of all its bytes to a multiple of 256. In the first
// record 03+00+30+00+02+33+7A is E2, and E2+1E is 100 hex.
const std::string kValid =
    ":0300300002337A1E\r\n"
    ":020000021000EC\n"          // segment base 0x10000
    ":02000000AABB99\n"
    ":020000040002F8\n"          // linear base 0x20000
    ":01001000CC23\n"
    ":00000001FF\n"
    "Version 2.09\n";           // after the end record: never read

TEST(IntelHex, ValidFileUnderEveryPolicy) {
  // The last address is linear base 0x20000 plus offset 0x0010. The linear base replaces the
  // earlier segment base; adding both would give 0x30010.
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected = {
      {0x30, {0x02, 0x33, 0x7A}}, {0x10000, {0xAA, 0xBB}}, {0x20010, {0xCC}}};
  for (auto [name, policy] : {std::pair{"usb", Policy::usbDownload()},
                              {"quzar", Policy::quzarDownload()},
                              {"serialFirmware", Policy::serialFirmware()}}) {
    SCOPED_TRACE(name);
    const Result r = readAll(kValid, policy);
    EXPECT_EQ(r.error, Error::None);
    EXPECT_EQ(dataOf(r), expected);
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.back().action, Action::EndOfFile);
    EXPECT_EQ(r.records.back().line, 6u);
  }
}

// One damaged file, read under each policy.
TEST(IntelHex, DamagedFilesByPolicy) {
  struct Case {
    const char* name;
    std::string text;
    Error usb, quzar, serial;
    // Expected error line, shared by the three policies and compared only where a policy reports
    // an error other than a missing end record.
    size_t line;
  };
  // The first record with 1F in place of 1E sums to 101 hex, which only the serial policy notices.
  // The count 0G passes for Quzar because the G reads as 0. The overlong line has 17 characters
  // plus 90 spaces, 107 in all, and fails everywhere, although USB and Quzar ignore shorter
  // trailing text.
  const Case cases[] = {
      {"bad checksum", ":0300300002337A1F\n:00000001FF\n", Error::None, Error::None, Error::Checksum, 1},
      {"bad hex digit in data", ":03003000023G7A1E\n:00000001FF\n", Error::Format, Error::None,
       Error::Format, 1},
      {"bad hex digit in count", ":0G00300002337A1E\n:00000001FF\n", Error::Format, Error::None,
       Error::Format, 1},
      {"missing end record", ":0300300002337A1E\n", Error::MissingEndOfFile,
       Error::MissingEndOfFile, Error::MissingEndOfFile, 1},
      {"data shorter than the count", ":0500300002337A\n:00000001FF\n", Error::Format, Error::Format,
       Error::Format, 1},
      {"no colon", ";0300300002337A1E\n:00000001FF\n", Error::None, Error::None, Error::Format, 1},
      {"no line feed at the end", ":0300300002337A1E\n:00000001FF", Error::None, Error::None,
       Error::Format, 2},
      {"trailing garbage", ":0300300002337A1E00\n:00000001FF\n", Error::None, Error::None,
       Error::Format, 1},
      {"blank line", ":0300300002337A1E\n\n:00000001FF\n", Error::None, Error::None, Error::Format, 2},
      {"line over 99 characters", ":0300300002337A1E" + std::string(90, ' ') + "\n:00000001FF\n",
       Error::Format, Error::Format, Error::Format, 1},
      {"unknown record type", ":00000006FA\n:00000001FF\n", Error::RefusedType, Error::RefusedType,
       Error::RefusedType, 1},
      {"address record of one byte", ":0100000400FB\n:00000001FF\n", Error::Format,
       Error::Format, Error::Format, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result usb = readAll(c.text, Policy::usbDownload());
    const Result quzar = readAll(c.text, Policy::quzarDownload());
    const Result serial = readAll(c.text, Policy::serialFirmware());
    EXPECT_EQ(usb.error, c.usb);
    EXPECT_EQ(quzar.error, c.quzar);
    EXPECT_EQ(serial.error, c.serial);
    for (const Result* r : {&usb, &quzar, &serial}) {
      // A missing end record belongs to no single damaged line, so its line number is not
      // compared.
      if (r->error != Error::None && r->error != Error::MissingEndOfFile) {
        EXPECT_EQ(r->errorLine, c.line);
      }
    }
  }
}

// For a boot image either the end record or a version line completes the file; with neither, it
// counts as cut off. Start-address records are passed over, but checksums are still verified.
TEST(IntelHex, BootImageEndsAtItsVersionLineAndSkipsStartAddresses) {
  struct Case {
    const char* name;
    std::string text;
    Error error;
    // The cut-off case hands out its one record before the error shows, so a caller must wait for
    // the final status before treating the image as complete.
    size_t records;  // data records handed out
  };
  const Case cases[] = {
      {"version line instead of the end record", ":0300300002337A1E\nVersion 1.06\n", Error::None, 1},
      {"version line without line end", ":0300300002337A1E\nVersion 1.06", Error::None, 1},
      {"end record, then version line", ":0300300002337A1E\n:00000001FF\nVersion 1.06\n", Error::None, 1},
      {"start-linear record skipped", ":0300300002337A1E\n:0400000500001000E7\n:00000001FF\n", Error::None, 1},
      {"start-segment record skipped", ":0400000300001000E9\n:0300300002337A1E\nVersion 2\n", Error::None, 1},
      {"damaged checksum", ":0300300002337A1F\nVersion 1.06\n", Error::Checksum, 0},
      {"cut off: neither end record nor version line", ":0300300002337A1E\n", Error::MissingEndOfFile, 1},
      {"records after the version line are not read", ":0300300002337A1E\nVersion 1\nrubbish\n", Error::None, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = readAll(c.text, Policy::bootImage());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(dataOf(r).size(), c.records);
  }
}

// The middle data byte is written 3G; the G counts as 0, giving 0x30, and the bytes around it keep
// their values.
TEST(IntelHex, NonHexDigitReadsAsZeroForQuzar) {
  const Result r = readAll(":03003000023G7A1E\n:00000001FF\n", Policy::quzarDownload());
  ASSERT_EQ(r.error, Error::None);
  EXPECT_EQ(dataOf(r)[0].second, (std::vector<uint8_t>{0x02, 0x30, 0x7A}));
}

TEST(IntelHex, PositionalChecksumOnlyWhereThePolicyAsksForIt) {
  // Policy is a plain value, so a test can take a preset and change one rule without touching the
  // preset itself.
  Policy checked = Policy::quzarDownload();
  checked.verifyChecksum = true;
  const std::string good = ":0300300002337A1E\n:00000001FF\n";
  const std::string damaged = ":0300300002337B1E\n:00000001FF\n";
  // The last checksum digit is gone, leaving a lone 1. That is a format error and not a checksum
  // error, since there is no full byte to compare.
  const std::string cut = ":0300300002337A1\n:00000001FF\n";
  EXPECT_EQ(readAll(good, checked).error, Error::None);
  EXPECT_EQ(readAll(damaged, checked).error, Error::Checksum);
  EXPECT_EQ(readAll(damaged, checked).errorLine, 1u);
  EXPECT_EQ(readAll(cut, checked).error, Error::Format);
  EXPECT_EQ(readAll(damaged, Policy::quzarDownload()).error, Error::None);
}

// Start-address records (03, 05) and the address records by policy.
TEST(IntelHex, AddressRecordsByPolicy) {
  const std::string text =
      ":0400000300001000E9\n"   // start segment address (CS:IP)
      ":0400000500001000E7\n"   // start linear address
      ":01000000AA55\n"
      ":00000001FF\n";
  // USB and Quzar: nothing from the start-address records reaches the image.
  for (const Policy& p : {Policy::usbDownload(), Policy::quzarDownload()}) {
    const Result r = readAll(text, p);
    ASSERT_EQ(r.error, Error::None);
    // The data byte stays at address 0, which shows that the start-address records did not move
    // the base either.
    EXPECT_EQ(dataOf(r), (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{0x0, {0xAA}}}));
  }
  // Serial firmware: 03 sets the linear base, 05 is refused.
  EXPECT_EQ(readAll(text, Policy::serialFirmware()).error, Error::RefusedType);
  // The record's value 0x1000 becomes the upper half of the address, so data at offset 0 lands at
  // 0x10000000.
  const Result r = readAll(":020000031000EB\n:01000000AA55\n:00000001FF\n", Policy::serialFirmware());
  ASSERT_EQ(r.error, Error::None);
  EXPECT_EQ(dataOf(r)[0].first, 0x10000000u);
}

// The two loader stages treat base records in opposite ways. The second stage accepts one only
// when its value is 0 and otherwise fails; the first stage ignores it, so a base of 1 does no harm
// there.
TEST(IntelHex, SerialLoaderStages) {
  const std::string linearOne = ":020000040001F9\n:01000000AA55\n:00000001FF\n";
  const std::string linearZero = ":020000040000FA\n:01000000AA55\n:00000001FF\n";
  const std::string startSegment = ":0400000300001000E9\n:01000000AA55\n:00000001FF\n";

  // Second stage: base records must carry 0; a start-segment record fails.
  EXPECT_EQ(readAll(linearOne, Policy::serialSecondStage()).error, Error::NonZeroBase);
  EXPECT_EQ(readAll(linearZero, Policy::serialSecondStage()).error, Error::None);
  EXPECT_EQ(readAll(startSegment, Policy::serialSecondStage()).error, Error::RefusedType);

  // First stage: only data and the end matter; the rest is skipped.
  for (const auto& text : {linearOne, startSegment}) {
    const Result r = readAll(text, Policy::serialFirstStage());
    ASSERT_EQ(r.error, Error::None);
    // Skipped records are not handed out at all: of the three lines in each text, only the data
    // and the end record arrive.
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].data, std::vector<uint8_t>{0xAA});
    EXPECT_EQ(r.records[1].action, Action::EndOfFile);
  }
}

// The refused record's type is known to the caller, for its error text.
TEST(IntelHex, RefusedRecordTypeIsReported) {
  struct Case {
    std::string text;
    Error error;
    uint8_t type;
  } cases[] = {
      {":0400000300001000E9\n:00000001FF\n", Error::RefusedType, 0x03},
      {":0100000600F9\n:00000001FF\n", Error::RefusedType, 0x06},
      {":020000040001F9\n:00000001FF\n", Error::NonZeroBase, 0x04},
      {":020000021000EC\n:00000001FF\n", Error::NonZeroBase, 0x02},
  };
  for (const Case& c : cases) {
    Reader reader(c.text, Policy::serialSecondStage());
    Record rec;
    // The empty body is enough, since only the state after the last call matters. Each text has
    // its refused record first, so the loop stops at once.
    while (reader.next(&rec) == Reader::Status::Record) {
    }
    EXPECT_EQ(reader.error(), c.error) << c.text;
    // The type is also kept when the record's value was the problem: a linear base of 1 gives
    // NonZeroBase with type 0x04.
    EXPECT_EQ(reader.errorType(), c.type) << c.text;
  }
}

// The command shell's firmware reading: address records reach the caller
// with their value; types the shell does not know are handed out (the
// caller reports them and reads on) instead of ending the file.
TEST(IntelHex, QuzarShellHandsOutEveryRecordType) {
  const Result r = readAll(
      ":020000021234B6\n:0400000300001000E9\n:01000000AA55\n:0100000600F9\n:00000001FF\n",
      Policy::quzarShell());
  ASSERT_EQ(r.error, Error::None);
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0].action, Action::SegmentBase);
  // The base arrives as its two raw bytes, high byte first, not yet shifted into an address.
  EXPECT_EQ(r.records[0].data, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(r.records[1].action, Action::Other);
  // The action says only Other, so the caller has to look at the type to name the record in its
  // report.
  EXPECT_EQ(r.records[1].type, 0x03);
  EXPECT_EQ(r.records[2].action, Action::Data);
  EXPECT_EQ(r.records[3].type, 0x06);
  EXPECT_EQ(r.records[4].action, Action::EndOfFile);
  // A damaged line still ends the reading.
  EXPECT_EQ(readAll(":01000000AA56\n:00000001FF\n", Policy::quzarShell()).error, Error::Checksum);
}

TEST(IntelHex, ReaderStaysEndedOrFailed) {
  Reader ended(":00000001FF\n", Policy::serialFirmware());
  Record rec;
  // The end record is itself delivered as a record; End follows only on the next call and then
  // repeats.
  EXPECT_EQ(ended.next(&rec), Reader::Status::Record);
  EXPECT_EQ(ended.next(&rec), Reader::Status::End);
  EXPECT_EQ(ended.next(&rec), Reader::Status::End);

  Reader failed(":0300300002337A1F\n", Policy::serialFirmware());
  EXPECT_EQ(failed.next(&rec), Reader::Status::Error);
  EXPECT_EQ(failed.next(&rec), Reader::Status::Error);
  EXPECT_EQ(failed.errorText(), "line 1: checksum error");
}

// With the requirement switched off, running out of text counts as a normal end, and the only
// record is the data one, with no end record made up for it.
TEST(IntelHex, LenientEndIsOptionalWhenThePolicySaysSo) {
  Policy p = Policy::usbDownload();
  p.requireEndOfFile = false;
  const Result r = readAll(":0300300002337A1E\n", p);
  EXPECT_EQ(r.error, Error::None);
  EXPECT_EQ(r.records.size(), 1u);
}

}  // namespace
