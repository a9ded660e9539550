/*
 * Checks the receiver that cuts a byte stream into frames and the encoders that build them. A
 * frame is 0x01, handle, two length bytes (low first), code, payload and 0x02, so it is six bytes
 * longer than its payload. feed() takes bytes in pieces of any size and next() hands out completed
 * frames, so a caller drains next() after a feed. The receiver tests cover split input, garbage to
 * skip and a false start that has to be given up.
 */
#include <gtest/gtest.h>

#include "boxsim/frame.h"
#include "sim/sim_test_util.h"

using boxsim::FrameReceiver;
using simtest::Bytes;
using simtest::frame;

namespace {

std::vector<boxsim::Frame> feedInChunks(const Bytes& stream, size_t chunk) {
  FrameReceiver rx;
  std::vector<boxsim::Frame> got;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    const size_t n = std::min(chunk, stream.size() - i);
    rx.feed(stream.data() + i, n);
    while (auto f = rx.next()) got.push_back(*f);
  }
  EXPECT_EQ(rx.pending(), 0u);
  return got;
}

TEST(FrameReceiver, SameFramesWhateverTheChunking) {
  Bytes longPayload(4128);
  // 7 is odd, so the low byte runs through all 256 values before it repeats, and a lost or shifted
  // byte breaks the comparison.
  for (size_t i = 0; i < longPayload.size(); ++i) longPayload[i] = static_cast<uint8_t>(i * 7);
  const Bytes stream = simtest::cat({frame(5, 0x0E, {}), frame(0, 0x19, {6, 0, 0, 0, 0, 0}),
                                     frame(6, 0x04, longPayload)});
  for (size_t chunk : {1u, 2u, 5u, 6u, 7u, 1000u, 5000u}) {
    SCOPED_TRACE(chunk);
    auto got = feedInChunks(stream, chunk);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].handle, 5);
    EXPECT_EQ(got[0].code, 0x0E);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(got[1].code, 0x19);
    EXPECT_EQ(got[1].payload, (Bytes{6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[2].handle, 6);
    EXPECT_EQ(got[2].payload, longPayload);
  }
}

TEST(FrameReceiver, ResynchronisesOnGarbageAndBrokenFrames) {
  struct Case {
    const char* name;
    Bytes before;
    uint64_t skipped;
  };
  // In the last case the second 0x01 opens another false header, 01 00 07 55, with length 0x5507 =
  // 21767. It has to be rejected as well, or the good frame would be held back as its payload.
  const Case cases[] = {
      {"garbage without start byte", {0xFF, 0x00, 0x02, 0x33}, 4},
      // 01 05 00 00 0E 03: right length, wrong end byte; resynchronising
      // byte by byte finds nothing in it.
      {"bad end byte", {0x01, 0x05, 0x00, 0x00, 0x0E, 0x03}, 6},
      // A start byte announcing more than the box accepts.
      {"oversized length", {0x01, 0x00, 0xFF, 0xFF}, 4},
      {"start byte with short length then garbage", {0x01, 0x00, 0x01, 0x00, 0x07, 0x55, 0x55}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReceiver rx;
    const Bytes good = frame(0, 0x03, {});
    const Bytes stream = simtest::cat({c.before, good});
    rx.feed(stream.data(), stream.size());
    auto f = rx.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 0x03);
    EXPECT_FALSE(rx.next().has_value());
    EXPECT_EQ(rx.skippedBytes(), c.skipped);
  }
}

TEST(FrameReceiver, StalledCandidateCanBeGivenUp) {
  // A stray start byte announcing 4000 bytes holds the frame behind it
  // until the transport declares the line idle.
  FrameReceiver rx;
  // A0 0F is 0x0FA0 = 4000, so the good frame's six bytes count as payload until dropStalled();
  // next() then finds them without another feed.
  const Bytes stream = simtest::cat({{0x01, 0x00, 0xA0, 0x0F}, frame(0, 0x06, {})});
  rx.feed(stream.data(), stream.size());
  EXPECT_FALSE(rx.next().has_value());
  rx.dropStalled();
  auto f = rx.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, 0x06);
}

TEST(FrameEncoder, AnswerAndVehicleMessageBytes) {
  const Bytes payload{0xAA, 0xBB};
  EXPECT_EQ(boxsim::encodeFrame(5, 0x0E, {}), (Bytes{0x01, 0x05, 0x00, 0x00, 0x0E, 0x02}));
  EXPECT_EQ(boxsim::encodeFrame(0, 0x03, payload), (Bytes{0x01, 0x00, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0x02}));

  boxsim::VehicleMessage m;
  m.status = 0x01;
  m.timestamp = 0x11223344;
  m.secondTimestamp = 0x0A0B0C0D;
  m.data = {0x07, 0xE8, 0x02};
  // Length 12 is one status byte, two four-byte time stamps and three data bytes; the code and the
  // end byte are not counted.
  EXPECT_EQ(boxsim::encodeVehicleMessage(6, m),
            (Bytes{0x01, 0x06, 12, 0x00, 0x05, 0x01, 0x44, 0x33, 0x22, 0x11, 0x0D, 0x0C, 0x0B, 0x0A,
                   0x07, 0xE8, 0x02, 0x02}));

  // 300 is 0x012C, which needs both length bytes: 0x2C, then 0x01.
  Bytes big(300, 0x5A);
  const Bytes f = boxsim::encodeFrame(1, 0x04, big);
  ASSERT_EQ(f.size(), 306u);
  EXPECT_EQ(f[2], 300 & 0xFF);
  EXPECT_EQ(f[3], 300 >> 8);
  EXPECT_EQ(f.back(), 0x02);
}

}  // namespace
