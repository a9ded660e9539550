// The package protocol's state machines against a scripted line: what the
// library writes for what the box sends, and what the client reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "CompactCan.h"
#include "PackageLink.h"
#include "SerialSettings.h"

namespace {

using quzarserial::CompactCan;
using quzarserial::PackageLink;
using Bytes = std::vector<uint8_t>;

// The line as the library sees it: bytes the box sent, bytes the library
// wrote, and an output queue that is always free unless a test says not.
class FakePort : public quzarserial::LinePort {
 public:
  // The extra amount is only claimed, never delivered by read(), so a test can cross the queue
  // marks without supplying that many bytes.
  size_t inQueue() override { return extraIn + in.size(); }
  // Gives what is there, up to n, and 0 on an empty line; it never waits, so half a package simply
  // ends early.
  size_t read(uint8_t* buf, size_t n) override {
    size_t k = std::min(n, in.size());
    for (size_t i = 0; i < k; ++i) {
      buf[i] = in.front();
      in.pop_front();
    }
    return k;
  }
  size_t write(const uint8_t* buf, size_t n) override {
    out.insert(out.end(), buf, buf + n);
    return n;
  }
  size_t outQueue() override { return 0; }
  // A fixed figure that writes do not lower. A test sets it to decide whether the next package may
  // go.
  size_t outFree() override { return free; }

  void box(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
  // Swapping empties the record, so each check sees only the bytes written since the previous
  // call.
  Bytes written() {
    Bytes w;
    w.swap(out);
    return w;
  }

  std::deque<uint8_t> in;
  Bytes out;
  size_t extraIn = 0;  // pretend the input queue holds this much more
  size_t free = 1 << 20;
};

class Ring : public quzarserial::ObjectSource {
 public:
  // The pointer leads into the first queued vector and is good only until pop(). pop() needs an
  // object to be there, so it may follow only a front() that was not null.
  const uint8_t* front() override { return objects.empty() ? nullptr : objects.front().data(); }
  void pop() override { objects.pop_front(); }
  std::deque<Bytes> objects;
};

// An object of group 3, object 25 with a payload that shows its index.
Bytes object(uint8_t index, size_t length = 8) {
  // Every byte is filled with the index first and the header then written over it, so the length
  // must be 3 to 255. object(5) gives {8, 3, 25, 5, 5, 5, 5, 5}.
  Bytes o(length, index);
  o[0] = static_cast<uint8_t>(length);
  o[1] = 0x03;
  o[2] = 0x19;
  return o;
}

// A package from the box: header, object, check byte summing to 0.
Bytes boxPackage(uint8_t number, const Bytes& obj) {
  // The check byte covers the object but not the package number. For object(0) the sum is 8 + 3 +
  // 25 = 36, or 0x24, so the check byte is 0xDC and both add up to 0x100.
  Bytes p{number};
  uint8_t sum = 0;
  for (uint8_t b : obj) {
    p.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  p.push_back(static_cast<uint8_t>(0u - sum));
  return p;
}

class PackageLinkTest : public ::testing::Test {
 protected:
  PackageLinkTest() : link_(port_, ring_, log_, 1, [this](const std::string& t) { lost_.push_back(t); }) {
    link_.reset();
  }

  // Reads everything ready, as a client does after its event.
  std::vector<Bytes> readAll() {
    std::vector<Bytes> got;
    uint8_t buf[256];
    for (;;) {
      // New bytes are parsed only when no finished package is waiting; that one has to be taken
      // first. The loop ends when a parse yields nothing to take, so faulty input that gives no
      // object also ends it.
      if (!link_.packageReady()) link_.onBytesArrived();
      if (!link_.take(buf)) break;
      got.emplace_back(buf, buf + buf[0]);
    }
    return got;
  }

  FakePort port_;
  Ring ring_;
  quzarserial::NoLog log_;
  std::vector<std::string> lost_;
  // Declared last, so the port, the ring, the log and the list its callback fills exist before it
  // and outlive it.
  PackageLink link_;
};

constexpr const char* kRepeated = "QZ-DLL: serial receive package - repeatedly error can not be solved";

TEST_F(PackageLinkTest, NumbersWrapAndEvery32ndPackageIsAcknowledgedOnce) {
  std::vector<Bytes> sent;
  for (int i = 0; i < 70; ++i) {
    sent.push_back(object(static_cast<uint8_t>(i)));
    port_.box(boxPackage(static_cast<uint8_t>(i % 64), sent.back()));
  }
  EXPECT_EQ(readAll(), sent);
  // An acknowledgement is 0x80 plus the number of the last package taken. After 70 packages there
  // are two, for 31 and 63; the six that follow, numbered 0 to 5, are not yet answered.
  EXPECT_EQ(port_.written(), (Bytes{0x80 | 31, 0x80 | 63}));
  EXPECT_EQ(link_.expectedNumber(), 70 % 64);
}

TEST_F(PackageLinkTest, CorruptedPackageIsNakedAndTheRepeatAccepted) {
  port_.box(boxPackage(0, object(0)));
  Bytes bad = boxPackage(1, object(1));
  // Flips one payload bit, so the check byte no longer fits. The answer is a NAK, 0xC0 plus the
  // number wanted again, here 0xC1.
  bad[5] ^= 0x10;
  port_.box(bad);
  auto got = readAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(port_.written(), (Bytes{0xC0 | 1}));
  EXPECT_TRUE(port_.in.empty());  // the rest of the line was drained

  // A package with another number while the NAK is pending is dropped
  // unanswered; the one asked for clears the NAK.
  port_.box(boxPackage(2, object(2)));
  EXPECT_TRUE(readAll().empty());
  port_.box(boxPackage(1, object(1)));
  port_.box(boxPackage(2, object(2)));
  EXPECT_EQ(readAll(), (std::vector<Bytes>{object(1), object(2)}));
  EXPECT_TRUE(port_.written().empty());
}

TEST_F(PackageLinkTest, RepeatedPackageIsAcknowledgedAndDeliveredOnce) {
  port_.box(boxPackage(0, object(0)));
  port_.box(boxPackage(1, object(1)));
  port_.box(boxPackage(1, object(1)));  // the box missed our acknowledgement
  port_.box(boxPackage(2, object(2)));
  EXPECT_EQ(readAll(), (std::vector<Bytes>{object(0), object(1), object(2)}));
  EXPECT_EQ(port_.written(), (Bytes{0x80 | 1}));

  // Same number, other content: not a repeat but a fault.
  port_.box(boxPackage(2, object(9)));
  // Number 2 was the last one accepted and 3 is expected. Only an identical copy of package 2
  // counts as a repeat, so this one is answered with a NAK for 3.
  EXPECT_TRUE(readAll().empty());
  EXPECT_EQ(port_.written(), (Bytes{0xC0 | 3}));
}

TEST_F(PackageLinkTest, FiveErrorsInARowGiveOneGeneralErrorIndication) {
  Bytes bad = boxPackage(0, object(0));
  bad.back() ^= 1;
  for (int round = 1; round <= 10; ++round) {
    // The bad package carries number 0, the one the NAK asks for, so each copy is checked and
    // counted instead of being dropped. Rounds 5 and 10 give an indication, which shows that the
    // count starts again after each one.
    port_.box(bad);
    auto got = readAll();
    if (round % 5 == 0) {
      ASSERT_EQ(got.size(), 1u) << "round " << round;
      const Bytes& ind = got[0];
      // Three header bytes, the text and a terminating zero, which this indication counts in its
      // length.
      EXPECT_EQ(ind[0], 4 + std::strlen(kRepeated));
      EXPECT_EQ(ind[1], 0x02);
      EXPECT_EQ(ind[2], 0xFF);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ind[3])), kRepeated);
      EXPECT_EQ(ind.back(), 0);
    } else {
      EXPECT_TRUE(got.empty()) << "round " << round;
    }
  }
  // A good package in between starts the count again.
  port_.box(bad);
  EXPECT_TRUE(readAll().empty());
  port_.box(boxPackage(0, object(0)));
  EXPECT_EQ(readAll().size(), 1u);
  Bytes bad1 = boxPackage(1, object(1));
  bad1.back() ^= 1;
  // Without the restart, the error before the good package would make the fourth of these the
  // fifth in a row and bring the indication too early.
  for (int i = 0; i < 4; ++i) {
    port_.box(bad1);
    EXPECT_TRUE(readAll().empty());
  }
  port_.box(bad1);
  EXPECT_EQ(readAll().size(), 1u);
}

TEST_F(PackageLinkTest, HalfAPackageThenSilenceIsNakedAfterTenPollPeriods) {
  port_.box(boxPackage(0, object(0)));
  readAll();
  Bytes half = boxPackage(1, object(1));
  // Leaves the number and three of the object's eight bytes. The length byte is among them, so the
  // link knows that more must come and waits.
  half.resize(4);
  port_.box(half);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(link_.pollRound());
    EXPECT_TRUE(port_.written().empty()) << "round " << i;
  }
  // Ten silent rounds must pass without an answer. Two more are run before looking, so the NAK may
  // come in either of them.
  link_.pollRound();
  link_.pollRound();
  EXPECT_EQ(port_.written(), (Bytes{0xC0 | 1}));
  EXPECT_TRUE(port_.in.empty());  // the stale half is gone
  // The whole package afterwards is taken.
  port_.box(boxPackage(1, object(1)));
  EXPECT_EQ(readAll(), (std::vector<Bytes>{object(1)}));
}

TEST_F(PackageLinkTest, PendingNakIsRepeatedEveryFortyPollPeriods) {
  port_.box({0x05, 0x01});  // wrong number: NAK 0
  readAll();
  EXPECT_EQ(port_.written(), (Bytes{0xC0}));
  // Thirty-nine rounds stay silent and the fortieth sends the NAK again, in case the box missed
  // the first one.
  for (int i = 0; i < 39; ++i) link_.pollRound();
  EXPECT_TRUE(port_.written().empty());
  link_.pollRound();
  EXPECT_EQ(port_.written(), (Bytes{0xC0}));
}

TEST_F(PackageLinkTest, HostilePackagesAreRefused) {
  struct Case {
    const char* what;
    Bytes line;
    Bytes written;
  } cases[] = {
      {"length below 2", {0x00, 0x01, 0x55}, {0xC0}},
      {"header with bit 6 set", {0x40, 0x03, 0x02, 0x00, 0xFB}, {0xC0}},
      {"number from nowhere", boxPackage(17, object(1)), {0xC0}},
  };
  for (const Case& c : cases) {
    // Back to expecting number 0 with no NAK pending. Otherwise the lines after the first would be
    // dropped unanswered as packages nobody asked for, and no NAK would be seen.
    link_.reset();
    port_.in.clear();
    port_.box(c.line);
    EXPECT_TRUE(readAll().empty()) << c.what;
    EXPECT_EQ(port_.written(), c.written) << c.what;
  }
  // Length faults are not counted towards the repeated-error indication.
  link_.reset();
  // Seven faults are more than the five in a row that raise the indication for check errors.
  for (int i = 0; i < 7; ++i) {
    port_.box({0x00, 0x01});
    link_.onBytesArrived();
    port_.box({0x00});  // the NAK pending: the right number clears it
    port_.in.clear();
  }
  EXPECT_FALSE(link_.packageReady());
}

TEST_F(PackageLinkTest, InputFlowBytesAtTheQueueMarks) {
  port_.extraIn = PackageLink::kInputHigh;  // at the mark: nothing yet
  link_.pollRound();
  EXPECT_TRUE(port_.written().empty());
  port_.extraIn = PackageLink::kInputHigh + 1;
  link_.pollRound();
  // The second round shows that the stop byte 0x60 is sent once, not on every poll. Between the
  // two marks the state stays as it is; 0x61 follows, again once, only when the queue falls below
  // the low mark.
  link_.pollRound();
  EXPECT_EQ(port_.written(), (Bytes{0x60}));
  EXPECT_TRUE(link_.inputStopped());
  port_.extraIn = PackageLink::kInputLow;
  link_.pollRound();
  EXPECT_TRUE(port_.written().empty());
  port_.extraIn = PackageLink::kInputLow - 1;
  link_.pollRound();
  link_.pollRound();
  EXPECT_EQ(port_.written(), (Bytes{0x61}));
  EXPECT_FALSE(link_.inputStopped());
}

// --- sending -----------------------------------------------------------------

// Cuts what the library wrote into packages and checks each check byte.
std::vector<std::pair<uint8_t, Bytes>> packagesIn(const Bytes& line) {
  // A package takes its object's length plus 2 bytes, for the number and the check byte, so an
  // 8-byte object moves i by 10. The line must hold packages only: an acknowledgement in it would
  // be read as a number and shift all that follows.
  std::vector<std::pair<uint8_t, Bytes>> out;
  size_t i = 0;
  while (i + 2 < line.size()) {
    const uint8_t number = line[i];
    const size_t length = line[i + 1];
    Bytes obj(line.begin() + static_cast<long>(i + 1), line.begin() + static_cast<long>(i + 1 + length));
    uint8_t sum = 0;
    for (uint8_t b : obj) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(static_cast<uint8_t>(sum + line[i + 1 + length]), 0) << "package " << int(number);
    out.emplace_back(number, obj);
    i += length + 2;
  }
  EXPECT_EQ(i, line.size());
  return out;
}

TEST_F(PackageLinkTest, SentPackagesAreNumberedModulo64) {
  for (int i = 0; i < 60; ++i) ring_.objects.push_back(object(static_cast<uint8_t>(i), 5 + i % 7));
  link_.pump();
  // Confirming 40 releases packages 0 to 40. Of the 60 sent, 19 stay unconfirmed, which leaves
  // room in the window for the ten that follow.
  port_.box({0x80 | 40});  // the box confirms, the window moves on
  link_.onBytesArrived();
  for (int i = 60; i < 70; ++i) ring_.objects.push_back(object(static_cast<uint8_t>(i), 5 + i % 7));
  link_.pump();
  auto packages = packagesIn(port_.written());
  ASSERT_EQ(packages.size(), 70u);
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(packages[i].first, i % 64);
    EXPECT_EQ(packages[i].second, object(static_cast<uint8_t>(i), 5 + i % 7));
  }
}

TEST_F(PackageLinkTest, PumpKeepsRoomInTheOutputQueue) {
  ring_.objects.push_back(object(0, 64));
  // The package is 66 bytes long. 88 free bytes are not enough and 89 are, so the free space must
  // be greater than the package plus 22.
  port_.free = 64 + 2 + 22;  // a package goes only with 22 bytes to spare
  link_.pump();
  EXPECT_TRUE(port_.written().empty());
  port_.free = 64 + 2 + 23;
  link_.pump();
  EXPECT_EQ(port_.written().size(), 66u);
}

TEST_F(PackageLinkTest, NakFromTheBoxSendsAgainFromItsNumberAfterAPause) {
  for (int i = 0; i < 5; ++i) ring_.objects.push_back(object(static_cast<uint8_t>(i)));
  link_.pump();
  // Taking the bytes here also clears the record, so the later checks see only what is sent again.
  const Bytes first = port_.written();
  port_.box({0xC0 | 2});  // the box lost package 2 (and what followed)
  link_.onBytesArrived();
  ring_.objects.push_back(object(5));
  link_.pump();  // the pause starts
  EXPECT_TRUE(port_.written().empty());
  // The pause runs on real time from the first pump() after the NAK, so the test has to sleep past
  // it before pumping again.
  std::this_thread::sleep_for(std::chrono::milliseconds(PackageLink::kPostNakPauseMs + 20));
  link_.pump();
  auto again = packagesIn(port_.written());
  // Packages 2, 3 and 4 are repeated with their old numbers, and only then does the new object go
  // out as 5. The box depends on that order to accept them.
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0].first, 2);
  EXPECT_EQ(again[0].second, object(2));
  EXPECT_EQ(again[2].first, 4);
  EXPECT_EQ(again[3].first, 5);  // then the new one
  EXPECT_EQ(again[3].second, object(5));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(PackageLinkTest, NakForAPackageNoLongerKeptNamesTheLostObject) {
  for (int i = 0; i < 5; ++i) ring_.objects.push_back(object(static_cast<uint8_t>(i)));
  // Gives package 1 an identifier of its own, so the message can be seen to name this object and
  // not a neighbour.
  ring_.objects[1][2] = 0x14;
  link_.pump();
  port_.box({0x80 | 3});  // confirmed up to 3 ...
  port_.box({0xC0 | 1});  // ... and then 1 is asked for again
  link_.onBytesArrived();
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0], "QZ-DLL: serial send package 0x01 lost - object 0x03 0x14 not sent");

  // The box asking for the next number has everything: nothing is lost.
  port_.box({0xC0 | 5});
  link_.onBytesArrived();
  EXPECT_EQ(lost_.size(), 1u);
}

TEST_F(PackageLinkTest, AtMost63PackagesWaitForConfirmation) {
  for (int i = 0; i < 80; ++i) ring_.objects.push_back(object(static_cast<uint8_t>(i)));
  link_.pump();
  // The number has only 64 values. With 64 packages open, the next would carry the same number as
  // the oldest, and an answer could mean either.
  EXPECT_EQ(packagesIn(port_.written()).size(), 63u);
  EXPECT_EQ(link_.unconfirmed(), 63u);
  port_.box({0x80 | 31});
  link_.onBytesArrived();
  link_.pump();
  // Confirming 31 releases 32 packages, 0 to 31. There is room for 32 more but only 80 - 63 = 17
  // objects are left, so 48 are then unconfirmed.
  EXPECT_EQ(packagesIn(port_.written()).size(), 17u);
  EXPECT_EQ(link_.unconfirmed(), 63u - 32u + 17u);
}

// --- compact CAN frames --------------------------------------------------------

TEST(CompactCanTest, FramesBecomeCanL2Indications) {
  // In the 11-bit form the fourth byte holds identifier bits and the length together: 0x83 is
  // split into length 3 and 0x80. In the remote frame, 0x12 gives length 2, and its bit 0x10 also
  // sets 0x40 in the indication's control byte. The 29-bit form has a control byte of its own,
  // which is copied unchanged.
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"11-bit, 3 data bytes, no stamp",
       {12, 0x10, 0x7E, 0x83, 1, 2, 3, 0, 0, 0, 0, 0},
       {18, 3, 25, 0, 0, 0x03, 0x7E, 0x80, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
      {"11-bit remote frame",
       {12, 0x10, 0x7E, 0x12, 9, 9, 0, 0, 0, 0, 0, 0},
       {18, 3, 25, 0, 0, 0x42, 0x7E, 0x10, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0}},
      {"11-bit, length 15 copies 8",
       {14, 0x11, 0x01, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB},
       {22, 3, 27, 0, 0, 0x0F, 0x01, 0x00, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0, 0}},
      {"29-bit with stamp and upper half",
       {20, 0x22, 0x18, 0xDA, 0xF1, 0x10, 0x82, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04},
       {22, 3, 27, 0, 0, 0x82, 0x18, 0xDA, 0xF1, 0x10, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}},
      {"short object: missing bytes read as 0",
       {5, 0x10, 0x7E, 0x08, 0x44},
       {18, 3, 25, 0, 0, 0x08, 0x7E, 0x00, 0, 0, 0x44, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new converter for each row, because it remembers the upper half of the last stamp and
    // would carry it into the next case.
    CompactCan can;
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof out);
    const size_t n = can.convert(c.in.data(), c.in.size(), out);
    EXPECT_EQ(Bytes(out, out + n), c.out) << c.what;
    EXPECT_EQ(out[n], 0xEE) << c.what;  // nothing written past the indication
  }
}

TEST(CompactCanTest, StampWithoutUpperHalfCarriesTheLastOne) {
  CompactCan can;
  uint8_t out[32];
  const Bytes withUpper{16, 0x12, 0x01, 0x01, 0x55, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x11, 0x12, 0x13};
  can.convert(withUpper.data(), withUpper.size(), out);
  // This stamp has only its lower two bytes, 0x20 and 0x21. The upper two, 0x12 and 0x13, must
  // come from the frame before.
  const Bytes lower{14, 0x11, 0x01, 0x01, 0x66, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x21};
  can.convert(lower.data(), lower.size(), out);
  EXPECT_EQ(out[18], 0x20);
  EXPECT_EQ(out[19], 0x21);
  EXPECT_EQ(out[20], 0x12);
  EXPECT_EQ(out[21], 0x13);
}

}  // namespace

// --- settings ------------------------------------------------------------------

namespace {

// A "^" and the character after it become one control byte, and the letter's case does not matter:
// both "^M" and "^m" give 0x0D, and "^[" gives 0x1B.
TEST(SerialSettingsTest, DialStringControlCharacters) {
  using quzarserial::dialBytes;
  EXPECT_EQ(dialBytes("ATD0815^M"), std::string("ATD0815\r"));
  EXPECT_EQ(dialBytes("^[^m"), std::string("\x1B\r"));
  EXPECT_EQ(dialBytes("ATD1^"), std::string("ATD1^"));  // a "^" at the end stands for itself
  EXPECT_EQ(dialBytes("^"), std::string("^"));
  EXPECT_EQ(dialBytes(""), std::string());
}

// A registry name replaces the requested one before any check, so "C1K1" rescues the overlong
// "ABCDE". Two names share one file, other short names are built into QUO_<name>.H86, and NO_FW
// succeeds without a file. SPECIAL and SP_NQZ take the request's file name, which may not be empty
// or lead to another folder.
TEST(SerialSettingsTest, FirmwareNameChoosesTheFile) {
  struct Case {
    const char* registry;
    const char* request;
    const char* file;
    const char* wantText;
    const char* wantFile;
    // Expected threadsWanted; among these rows only SP_NQZ turns it off.
    bool threads;
  } cases[] = {
      {"", "CL21", "", "", "QUO_CL21.H86", true},
      {"", "C1K1", "", "", "QUO_CL21.H86", true},
      {"", "AB", "", "", "QUO_AB.H86", true},
      {"C1K1", "ABCDE", "", "", "QUO_CL21.H86", true},
      {"", "ABCDE", "", "FirmwareName length", "", true},
      {"", "", "", "Missing FirmwareName", "", true},
      {"", "NO_FW", "", "", "", true},
      {"", "SPECIAL", "MINE.H86", "", "MINE.H86", true},
      {"", "SP_NQZ", "MINE.H86", "", "MINE.H86", false},
      {"", "SPECIAL", "../x", "illegal firmware file name: '../x'", "../x", true},
      {"", "SPECIAL", "..", "illegal firmware file name: '..'", "..", true},
      {"", "SPECIAL", "", "illegal firmware file name: ''", "", true},
  };
  for (const Case& c : cases) {
    const auto got = quzarserial::chooseFirmware(c.registry, c.request, c.file);
    EXPECT_EQ(got.text, c.wantText) << c.request;
    // The file is compared only when the choice succeeded, so wantFile is not checked in the rows
    // that expect a failure text.
    if (got.text.empty()) {
      EXPECT_EQ(got.file, c.wantFile) << c.request;
    }
    EXPECT_EQ(got.threadsWanted, c.threads) << c.request;
  }
}

}  // namespace
