// Ring buffer, mailbox and frame building.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "transport/CommandFrame.h"
#include "FrameBytes.h"
#include "transport/MailBox.h"
#include "transport/RingBuffer.h"

using transport_test::Bytes;

namespace {

// Counts up from `first`, so a byte that is lost, doubled or moved shows as a wrong value; seq(20,
// 6) is 20 to 25.
Bytes seq(uint8_t first, size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

}  // namespace

TEST(RingBuffer, WrapsAroundAndKeepsOrder) {
  CRingBuffer ring(10);
  const Bytes a = seq(1, 7);
  ASSERT_EQ(ring.write(a.data(), 7), 7u);
  Bytes out(10);
  ASSERT_EQ(ring.read(out.data(), 5), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), seq(1, 5));

  // Seven bytes in and five out leave 6 and 7 stored, with three places before the array end. The
  // six new bytes therefore split 3 + 3, and the count becomes 2 + 6 = 8 of 10.
  const Bytes b = seq(20, 6);  // crosses the end of the array
  ASSERT_EQ(ring.write(b.data(), 6), 6u);
  EXPECT_EQ(ring.count(), 8u);
  EXPECT_EQ(ring.freeSpace(), 2u);
  ASSERT_EQ(ring.read(out.data(), 10), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), transport_test::concat({seq(6, 2), seq(20, 6)}));
  EXPECT_EQ(ring.count(), 0u);
}

TEST(RingBuffer, PartialWriteAndReadAreClampedToSpaceAndCount) {
  CRingBuffer ring(8);
  const Bytes a = seq(1, 12);
  // write() takes what fits and returns that number: of 12 bytes the first 8 are stored and the
  // last 4 are not, so a caller has to look at the result.
  EXPECT_EQ(ring.write(a.data(), 12), 8u);
  EXPECT_EQ(ring.write(a.data(), 1), 0u);
  Bytes out(12);
  EXPECT_EQ(ring.read(out.data(), 12), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), seq(1, 8));
  EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

// With every byte in use the read and write positions coincide, just as they do in an empty ring,
// so the positions alone cannot tell the two states apart.
TEST(RingBuffer, FilledToTheLastByteIsFullNotEmpty) {
  CRingBuffer ring(6);
  const Bytes a = seq(1, 6);
  ASSERT_EQ(ring.write(a.data(), 6), 6u);
  EXPECT_EQ(ring.count(), 6u);
  EXPECT_EQ(ring.freeSpace(), 0u);
  Bytes out(6);
  EXPECT_EQ(ring.read(out.data(), 6), 6u);
  EXPECT_EQ(out, a);
}

TEST(RingBuffer, WriteWholeRefusesAnEntryThatDoesNotFitAndKeepsTheOthers) {
  // Like a channel ring: room for two and a half entries.
  constexpr uint32_t kEntry = 100;
  // 250 bytes: two entries use 200 and leave 50, too few for a third.
  CRingBuffer ring(kEntry * 5 / 2);
  const Bytes e1(kEntry, 0x11), e2(kEntry, 0x22), e3(kEntry, 0x33);
  ASSERT_TRUE(ring.writeWhole(e1.data(), kEntry));
  ASSERT_TRUE(ring.writeWhole(e2.data(), kEntry));
  // All or nothing, unlike write(), which would store the first 50 bytes and leave a cut entry
  // behind the whole ones.
  EXPECT_FALSE(ring.writeWhole(e3.data(), kEntry));
  EXPECT_EQ(ring.count(), 2 * kEntry);

  Bytes out(kEntry);
  ASSERT_EQ(ring.read(out.data(), kEntry), kEntry);
  EXPECT_EQ(out, e1);
  // Room again: the next entry wraps around the array end and stays whole.
  ASSERT_TRUE(ring.writeWhole(e3.data(), kEntry));
  ASSERT_EQ(ring.read(out.data(), kEntry), kEntry);
  EXPECT_EQ(out, e2);
  // With 200 of 250 places used before it, e3 went half to the end of the array and half to its
  // start; one read joins the halves.
  ASSERT_EQ(ring.read(out.data(), kEntry), kEntry);
  EXPECT_EQ(out, e3);
  EXPECT_EQ(ring.count(), 0u);
}

TEST(RingBuffer, ClearAndResizeEmptyTheRing) {
  CRingBuffer ring(4);
  const Bytes a = seq(1, 3);
  ring.write(a.data(), 3);
  ring.clear();
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_EQ(ring.freeSpace(), 4u);
  // Stored again so that the zero count after resize() shows the content was dropped, not that the
  // ring was already empty.
  ring.write(a.data(), 3);
  ring.resize(16);
  EXPECT_EQ(ring.capacity(), 16u);
  EXPECT_EQ(ring.count(), 0u);
  // A ring built without a size has no room: write() reports 0 bytes and writeWhole() refuses.
  CRingBuffer none;
  EXPECT_EQ(none.write(a.data(), 3), 0u);
  EXPECT_FALSE(none.writeWhole(a.data(), 3));
}

// An entry is a one-byte header holding its data length, then the data.
TEST(RingBuffer, ReadEntryTakesWholeEntriesAndEmptiesACorruptRing) {
  // readEntry() learns the data length from this callback, which sees only the header bytes.
  const auto sizeOf = [](const uint8_t* header) { return uint32_t{header[0]}; };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    CRingBuffer::Entry first;
    std::vector<uint8_t> data;  // of the first entry when taken
  };
  const Case cases[] = {
      {"empty", {}, CRingBuffer::Entry::Empty, {}},
      {"whole entry", {3, 'a', 'b', 'c', 1, 'd'}, CRingBuffer::Entry::Taken, {'a', 'b', 'c'}},
      {"no data", {0, 2, 'x', 'y'}, CRingBuffer::Entry::Taken, {}},
      {"header promises more than the ring holds", {5, 'a', 'b'}, CRingBuffer::Entry::Corrupt, {}},
      {"more than the reader takes", {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, CRingBuffer::Entry::Corrupt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRingBuffer ring(16);
    // The empty case passes length 0, possibly with a null pointer, and must still succeed.
    ASSERT_TRUE(ring.writeWhole(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    uint8_t header = 0;
    uint8_t data[8] = {};
    // The reader's limit is 8 data bytes. The last case promises 9 and the ring holds all 9, yet
    // it counts as corrupt because they would overrun `data`.
    EXPECT_EQ(ring.readEntry(&header, 1, sizeOf, data, sizeof data), c.first);
    if (c.first == CRingBuffer::Entry::Taken) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + header), c.data);
      // For {3, a, b, c, 1, d} this is 6 - 1 - 3 = 2, the header and data of the second entry.
      EXPECT_EQ(ring.count(), c.bytes.size() - 1 - header);  // the next entry stays
    } else {
      EXPECT_EQ(ring.count(), 0u);  // nothing of a corrupt ring is handed out later
    }
  }
}

TEST(MailBox, NewerAnswerOverwritesAnUnfetchedOne) {
  CMailBox box(16);
  Bytes out(16);
  EXPECT_EQ(box.fetch(out.data(), 16), 0u);
  const Bytes older = seq(1, 8), newer = seq(50, 5);
  box.post(older.data(), 8);
  box.post(newer.data(), 5);
  EXPECT_TRUE(box.event().isSet());
  // The length is replaced along with the bytes: 5 comes back, not the 8 of the older answer.
  ASSERT_EQ(box.fetch(out.data(), 16), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), newer);
  EXPECT_EQ(box.fetch(out.data(), 16), 0u);
}

TEST(MailBox, EventIsSetOnlyWhileAnAnswerWaits) {
  CMailBox box(16);
  const Bytes a = seq(1, 4);
  Bytes out(4);
  box.post(a.data(), 4);
  ASSERT_EQ(box.fetch(out.data(), 4), 4u);
  EXPECT_FALSE(box.event().wait(0)) << "a fetched answer must not wake the next waiter";

  box.post(a.data(), 4);
  // reset() has to drop both the answer and its signal; a signal left alone would wake a waiter
  // with nothing to fetch.
  box.reset();
  EXPECT_FALSE(box.full());
  EXPECT_FALSE(box.event().wait(0));
  EXPECT_EQ(box.fetch(out.data(), 4), 0u);
}

TEST(MailBox, PostIsCutToCapacity) {
  CMailBox box(4);
  const Bytes a = seq(1, 10);
  box.post(a.data(), 10);
  Bytes out(10, 0);
  EXPECT_EQ(box.fetch(out.data(), 10), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), seq(1, 4));
}

TEST(CommandFrame, BuildsStartHandleLengthCodePayloadEnd) {
  EXPECT_EQ(buildFrame(5, CMD_CLEAR_RX_BUFFER), (Bytes{0x01, 0x05, 0x00, 0x00, 0x0E, 0x02}));
  // A length of 0x123 makes the two length bytes differ, which shows the low byte goes first. The
  // field counts the payload only; the other 6 bytes are start, handle, two length bytes, code and
  // end.
  const Bytes payload(0x123, 0xAA);
  const Bytes f = buildFrame(0, CMD_SELFTEST, payload.data(), 0x123);
  ASSERT_EQ(f.size(), 0x123u + 6);
  EXPECT_EQ(f[2], 0x23);
  EXPECT_EQ(f[3], 0x01);
  EXPECT_EQ(f[4], CMD_SELFTEST);
  EXPECT_EQ(f[5], 0xAA);
  EXPECT_EQ(f.back(), 0x02);
}
