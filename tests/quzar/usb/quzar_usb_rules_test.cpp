// The rules inside QZ2kkv1u that need no box: which path is which box, how
// the bulk-in stream is cut into objects, which firmware file a name means.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "BoxFinder.h"
#include "DebugLog.h"
#include "FirmwareStart.h"
#include "Reassembler.h"
#include "support/TestEnv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The product is read as hex, so 000F is 15, and a path whose product is not hex gives no result.
// A serial that is not exactly six digits still gives a box, with number 0, and an unknown product
// gives one with type bit 0.
TEST(BoxPath, ProductAndSixDigitSerialFromTheInterfacePath) {
  struct Case {
    const char* path;
    bool ok;
    uint16_t product;
    uint32_t typeBit;
    uint32_t number;
  } cases[] = {
      {"\\\\?\\usb#vid_1234&pid_0004#000345#{7b3e1c52-9d4a-4e86-a1f0-3c5d8e2b6a94}", true, 4, 0x008, 345},
      {"\\\\?\\usb#vid_1234&pid_0001#120#{x}", true, 1, 0x001, 0},            // not six digits
      {"\\\\?\\usb#vid_1234&pid_0008#1234567#{x}", true, 8, 0x010, 0},        // seven digits
      {"\\\\?\\usb#vid_1234&pid_000F#000001#{x}", true, 15, 0x200, 1},
      {"\\\\?\\usb#vid_1234&pid_0005#000001#{x}", true, 5, 0, 1},             // unknown product
      {"\\\\?\\usb#vid_1234&pid_00zz#000001#{x}", false, 0, 0, 0},
      {"\\\\?\\usb#vid_1234&pid_0004", false, 0, 0, 0},                       // too short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = qzusb::parseBoxPath(c.path);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->product, c.product);
    EXPECT_EQ(p->typeBit, c.typeBit);
    EXPECT_EQ(p->number, c.number);
  }
}

// Feeds reads into the reassembler and collects the objects cut.
std::vector<Bytes> cut(qzusb::Reassembler& r, const Bytes& read, int* dropped = nullptr) {
  // The bytes go straight into the reassembler's own buffer and count only after commit, so a read
  // must fit the room that space() offers.
  std::memcpy(r.space(), read.data(), read.size());
  r.commit(read.size());
  std::vector<Bytes> out;
  qz::Slot s;
  for (;;) {
    auto c = r.next(&s);
    // The slot's first byte is the object's length, so the copy leaves out the pad and whatever
    // else the slot holds.
    if (c == qzusb::Reassembler::Cut::Object) out.emplace_back(s.begin(), s.begin() + s[0]);
    else {
      if (c == qzusb::Reassembler::Cut::Dropped && dropped) ++*dropped;
      return out;
    }
  }
}

TEST(Reassembler, ObjectsAcrossReadsPaddingAndSeveralInOneRead) {
  qzusb::Reassembler r;
  // An odd object (5 bytes + pad) split over two reads, then three objects in one.
  EXPECT_TRUE(cut(r, {5, 3, 21, 0}).empty());
  // The first two bytes complete the 5-byte object and its pad. Three even objects follow without
  // pads, and 7, 3 begin the next one.
  auto got = cut(r, {0, 0xAA, 4, 3, 29, 1, 4, 3, 29, 2, 6, 0xFF, 4, 0, 0, 0, 7, 3});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Bytes{5, 3, 21, 0, 0}));
  EXPECT_EQ(got[1], (Bytes{4, 3, 29, 1}));
  EXPECT_EQ(got[2], (Bytes{4, 3, 29, 2}));
  EXPECT_EQ(got[3], (Bytes{6, 0xFF, 4, 0, 0, 0}));
  EXPECT_EQ(r.pending(), 2u) << "the start of the next object stays";
  // Two bytes kept plus these six make 7 and its pad, so the pad is used up too and nothing stays
  // pending.
  got = cut(r, {25, 0, 1, 2, 3, 0});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{7, 3, 25, 0, 1, 2, 3}));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Reassembler, LengthOfTwoOrLessDropsTheBuffer) {
  qzusb::Reassembler r;
  int dropped = 0;
  // The bad length leaves no known start for the next object, so the complete object behind it is
  // discarded as well. The next read then begins with a length byte again.
  EXPECT_TRUE(cut(r, {2, 3, 20, 4, 3, 29, 0}, &dropped).empty());
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(cut(r, {4, 3, 29, 0}).size(), 1u);
}

class FirmwareChoiceTest : public testenv::EnvTest {};

TEST_F(FirmwareChoiceTest, NamesMapToFiles) {
  const std::string home = dir_.path().string() + "/";
  // The only file created; the other expected paths show that a choice does not depend on its file
  // existing.
  std::ofstream(home + "KV1UCL21.H86") << ":00000001FF\n";
  qzusb::DebugLog log;
  // A non-empty registry name goes before the request. Four-character names become KV1U + name +
  // .H86, except that C1K1 and an empty name also lead to CL21. SPECIAL takes the file argument,
  // which must be a plain name without a directory.
  struct Case {
    const char* registry;
    const char* request;
    const char* file;
    const char* text;
    bool none;
    const char* path;  // relative to home
    bool check;
  } cases[] = {
      {"", "CL21", "", "", false, "KV1UCL21.H86", true},
      {"", "C1K1", "", "", false, "KV1UCL21.H86", true},
      {"", "", "", "", false, "KV1UCL21.H86", true},  // "kv1ucl21.h86" found without regard to case
      {"", "NO_FW", "", "", true, "", false},
      {"", "ABCDE", "", "FW-name length", false, "", false},
      {"", "AB12", "", "", false, "KV1UAB12.H86", false},
      {"", "SPECIAL", "MINE.H86", "", false, "MINE.H86", false},
      {"", "SPECIAL", "../MINE.H86", "FW-file name not allowed", false, "", false},
      {"", "SPECIAL", "/etc/passwd", "FW-file name not allowed", false, "", false},
      {"", "SPECIAL", "", "FW-file name not allowed", false, "", false},
      {"NO_FW", "CL21", "", "", true, "", false},  // the registry's name wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.registry) + "/" + c.request + "/" + c.file);
    auto ch = qzusb::chooseFirmware(c.registry, c.request, c.file, home, log);
    EXPECT_EQ(ch.text, c.text);
    EXPECT_EQ(ch.none, c.none);
    // Path and check are compared only when a file was chosen, not after an error text or NO_FW.
    if (c.text[0] == 0 && !c.none) {
      EXPECT_EQ(ch.path, home + c.path);
      EXPECT_EQ(ch.check, c.check);
    }
  }
}

}  // namespace
