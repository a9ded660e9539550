// The virtual port message parser: what is accepted, how it is cut, and
// what closes the connection.
#include <gtest/gtest.h>

#include <vector>

#include "posix/serial/vport.h"

namespace vp = plat::serial::vport;
using plat::serial::LineSettings;
using plat::serial::Parity;
using plat::serial::StopBits;

// A message is a type byte, a two-byte length with the low byte first, then the payload. The four
// here take 6, 4, 10 and 4 bytes, 24 in all, and must decode alike however the stream is split.
TEST(VportCodec, MessagesFromThePcSurviveAnyCutting) {
  std::vector<uint8_t> stream;
  const uint8_t data[] = {0x00, 0x55, 0xFF};
  vp::encodeData(data, sizeof data, &stream);
  vp::encodeLines(true, false, &stream);
  vp::encodeSettings(LineSettings{115200, 7, Parity::Even, StopBits::Two}, &stream);
  vp::encodeBreak(true, &stream);

  // A cut of 1 or 2 splits the headers, 5 stops one byte short of the first message's end, and the
  // full size delivers all four messages in one feed.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    vp::Decoder d(true);
    std::vector<vp::Message> got;
    for (size_t off = 0; off < stream.size(); off += cut) {
      // The last piece may be shorter: a cut of 5 feeds 5, 5, 5, 5 and 4 bytes. Messages gather in
      // got across the calls, so the decoder has to keep a partial message between feeds.
      ASSERT_TRUE(d.feed(stream.data() + off, std::min(cut, stream.size() - off), &got)) << d.error();
    }
    ASSERT_EQ(got.size(), 4u) << "cut " << cut;
    EXPECT_EQ(got[0].data, std::vector<uint8_t>(data, data + 3));
    EXPECT_TRUE(got[1].dtr);
    EXPECT_FALSE(got[1].rts);
    EXPECT_EQ(got[2].line, (LineSettings{115200, 7, Parity::Even, StopBits::Two}));
    EXPECT_TRUE(got[3].breakOn);
  }
}

TEST(VportCodec, ModemStatusFromTheBox) {
  std::vector<uint8_t> stream;
  vp::encodeModem(plat::serial::ModemStatus{true, false, true, false}, &stream);
  // The flag tells the decoder which end is sending: false means the box, the only side allowed to
  // send MODEM.
  vp::Decoder d(false);
  std::vector<vp::Message> got;
  ASSERT_TRUE(d.feed(stream.data(), stream.size(), &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].modem.cts);
  EXPECT_FALSE(got[0].modem.dsr);
  EXPECT_TRUE(got[0].modem.ring);
  EXPECT_FALSE(got[0].modem.cd);
}

TEST(VportCodec, BadMessagesFailAndStayFailed) {
  struct Case {
    const char* what;
    bool fromPc;
    std::vector<uint8_t> bytes;
  };
  // Each entry breaks one rule. The length bytes 0x01, 0x10 read as 0x1001 = 4097, one over the
  // limit, and are refused from the header alone with no payload present. In SETTINGS the bytes 00
  // C2 01 00 are 0x0001C200 = 115200 baud, followed by data bits, parity and stop bits, so just
  // the named field is bad.
  const Case cases[] = {
      {"unknown type", true, {0x09, 0x01, 0x00, 0x00}},
      {"type 0", true, {0x00, 0x00, 0x00}},
      {"MODEM from the PC", true, {0x05, 0x01, 0x00, 0x01}},
      {"LINES from the box", false, {0x02, 0x01, 0x00, 0x01}},
      {"empty DATA", true, {0x01, 0x00, 0x00}},
      {"DATA longer than 4096", true, {0x01, 0x01, 0x10}},
      {"LINES of two bytes", true, {0x02, 0x02, 0x00, 0x01, 0x00}},
      {"LINES with a stray bit", true, {0x02, 0x01, 0x00, 0x04}},
      {"SETTINGS baud 0", true, {0x03, 0x07, 0x00, 0, 0, 0, 0, 8, 0, 0}},
      {"SETTINGS 9 data bits", true, {0x03, 0x07, 0x00, 0x00, 0xC2, 0x01, 0x00, 9, 0, 0}},
      {"SETTINGS parity 5", true, {0x03, 0x07, 0x00, 0x00, 0xC2, 0x01, 0x00, 8, 5, 0}},
      {"SETTINGS stop bits 3", true, {0x03, 0x07, 0x00, 0x00, 0xC2, 0x01, 0x00, 8, 0, 3}},
      {"BREAK value 2", true, {0x04, 0x01, 0x00, 0x02}},
      {"MODEM with a stray bit", false, {0x05, 0x01, 0x00, 0x10}},
  };
  for (const Case& c : cases) {
    // A fresh decoder for each case, because a failure sticks and would make the following cases
    // fail for the wrong reason.
    vp::Decoder d(c.fromPc);
    std::vector<vp::Message> got;
    EXPECT_FALSE(d.feed(c.bytes.data(), c.bytes.size(), &got)) << c.what;
    EXPECT_TRUE(got.empty()) << c.what;
    EXPECT_FALSE(d.error().empty()) << c.what;
    // A good message afterwards is not taken: the stream is out of step.
    const uint8_t good[] = {0x04, 0x01, 0x00, 0x00};
    EXPECT_FALSE(d.feed(good, sizeof good, &got)) << c.what;
    EXPECT_TRUE(got.empty()) << c.what;
  }
}

TEST(VportCodec, GoodMessagesBeforeABadOneAreKept) {
  // A two-byte DATA message, then an unknown type 0x7F with length zero. The feed returns false
  // yet leaves the first message in got, so a caller should look at got even after a failure.
  const uint8_t stream[] = {0x01, 0x02, 0x00, 0xAA, 0xBB, 0x7F, 0x00, 0x00};
  vp::Decoder d(true);
  std::vector<vp::Message> got;
  EXPECT_FALSE(d.feed(stream, sizeof stream, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST(VportCodec, LargestDataMessageIsAccepted) {
  // The upper edge of the range: a payload of exactly kMaxData must pass, and the single decoded
  // message shows that the encoder did not split it.
  std::vector<uint8_t> payload(vp::kMaxData, 0x5A), stream;
  vp::encodeData(payload.data(), payload.size(), &stream);
  vp::Decoder d(false);
  std::vector<vp::Message> got;
  ASSERT_TRUE(d.feed(stream.data(), stream.size(), &got)) << d.error();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), vp::kMaxData);
}
