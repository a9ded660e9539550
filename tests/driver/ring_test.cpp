/*
 * Takes one 16-byte ring through a refused write, a partial read and a wrap, each step building on
 * the fill level before it.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ring.h"

TEST(ByteRing, AllOrNothingWritesAndWrappingReads) {
  tkv::ByteRing r(16);
  std::vector<uint8_t> a(10);
  std::iota(a.begin(), a.end(), 0);
  ASSERT_TRUE(r.write(a.data(), a.size()));
  EXPECT_FALSE(r.write(a.data(), 7)) << "7 > 6 free: nothing is written";
  EXPECT_EQ(r.used(), 10u);
  uint8_t out[16];
  bool remains = false;
  EXPECT_EQ(r.read(out, 8, &remains), 8u);
  EXPECT_TRUE(remains);
  // Wraps around the end and fills the ring completely.
  std::vector<uint8_t> b(14, 0xAB);
  // Ten written less eight read leaves 2, so 14 more fill the 16 exactly.
  ASSERT_TRUE(r.write(b.data(), b.size()));
  EXPECT_EQ(r.freeSpace(), 0u);
  EXPECT_FALSE(r.write(b.data(), 1));
  EXPECT_EQ(r.read(out, 16, &remains), 16u);
  EXPECT_FALSE(remains);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(out[2], 0xAB);
  EXPECT_EQ(out[15], 0xAB);
  EXPECT_EQ(r.read(out, 16, &remains), 0u);
}
