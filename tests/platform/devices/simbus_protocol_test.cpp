// The simulated-bus message parser and descriptor codec: outside input.
#include <gtest/gtest.h>

#include "posix/devices/simbus_protocol.h"

namespace sb = plat::dev::simbus;

TEST(SimBusParser, MessagesSurviveAnyChunking) {
  // With a one-byte type and a four-byte length in front of each payload, the three messages take
  // 8 + 5 + 5 = 18 bytes. Two of them have no payload, so a header alone must complete a message.
  std::vector<uint8_t> stream;
  auto a = sb::encode(sb::MsgType::BulkOut, std::vector<uint8_t>{1, 2, 3});
  auto b = sb::encode(sb::MsgType::BulkIn, {});
  auto c = sb::encode(sb::MsgType::Claim, {});
  for (auto* m : {&a, &b, &c}) stream.insert(stream.end(), m->begin(), m->end());
  // A chunk of 1 splits each header, 7 cuts the stream into 7, 7 and 4 bytes across message
  // borders, and 100 delivers everything in one feed. In that last case next() must hand out three
  // messages in a row.
  for (size_t chunk : {1u, 2u, 7u, 100u}) {
    sb::Parser p;
    std::vector<sb::Message> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      p.feed(stream.data() + i, std::min(chunk, stream.size() - i));
      while (auto m = p.next()) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0].type, sb::MsgType::BulkOut);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].type, sb::MsgType::BulkIn);
    EXPECT_TRUE(got[1].payload.empty());
    EXPECT_EQ(got[2].type, sb::MsgType::Claim);
    EXPECT_FALSE(p.failed());
  }
}

TEST(SimBusParser, RejectsUnknownTypeAndOversizeLengthForGood) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"unknown type", {0x07, 0, 0, 0, 0}},
      {"type zero", {0x00, 0, 0, 0, 0}},
      {"length above 1 MiB", {0x05, 0x01, 0x00, 0x10, 0x00}},
      {"length 4 GiB", {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    sb::Parser p;
    p.feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(p.next()) << c.name;
    EXPECT_TRUE(p.failed()) << c.name;
    // The appended bytes are a valid message. The parser must not take them as a new start,
    // because after a bad header it can't know where the next message begins.
    auto good = sb::encode(sb::MsgType::Claim, {});
    p.feed(good.data(), good.size());
    EXPECT_FALSE(p.next()) << c.name << ": a failed stream stays failed";
  }
  // Exactly the limit is fine (only the header is needed to decide).
  sb::Parser p;
  // The length is little-endian: 00 00 10 00 is 0x00100000, exactly 1 MiB, while the rejected case
  // above has one byte more. next() is empty here because the payload is still to come, which
  // failed() tells apart from an error.
  uint8_t atLimit[] = {0x05, 0x00, 0x00, 0x10, 0x00};
  p.feed(atLimit, sizeof atLimit);
  EXPECT_FALSE(p.next());
  EXPECT_FALSE(p.failed());
}

TEST(SimBusDescriptor, RoundTripsAndRejectsMalformed) {
  plat::dev::SimDescriptor d{0x1234, 0x0004, "004711", std::string(plat::dev::kClassC)};
  auto msg = sb::encodeDescriptor(d);
  // encodeDescriptor() returns a whole message, but decodeDescriptor() takes the payload alone, so
  // the header is cut off.
  std::vector<uint8_t> payload(msg.begin() + sb::kHeaderSize, msg.end());
  auto back = sb::decodeDescriptor(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vendorId, 0x1234);
  EXPECT_EQ(back->productId, 0x0004);
  EXPECT_EQ(back->serial, "004711");
  EXPECT_EQ(back->interfaceClass, plat::dev::kClassC);

  // Works on a fresh copy each time. The unchanged payload decoded above, so a rejection is due to
  // the one edit.
  auto mutate = [&](auto f) {
    auto p = payload;
    f(p);
    return sb::decodeDescriptor(p).has_value();
  };
  EXPECT_FALSE(mutate([](auto& p) { p[0] = 2; })) << "other version";
  EXPECT_FALSE(mutate([](auto& p) { p.pop_back(); })) << "short class";
  EXPECT_FALSE(mutate([](auto& p) { p.push_back(0); })) << "trailing byte";
  EXPECT_FALSE(mutate([](auto& p) { p[6] = 200; })) << "serial length beyond payload";
  EXPECT_FALSE(mutate([](auto& p) { p[7] = 0x07; })) << "control character in serial";
  // The class text follows the length byte at 6, six serial characters from 7 and one more byte,
  // so it starts at 14. Index 23 is its tenth character, the dash.
  EXPECT_FALSE(mutate([](auto& p) { p[7 + 6 + 1 + 9] = 'x'; })) << "class without its dash";
  EXPECT_FALSE(sb::decodeDescriptor(std::vector<uint8_t>{1, 0, 0})) << "too short";
}
