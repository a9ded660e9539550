// The frame parser in byte mode and block mode, fed through a fake link.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "transport/CommandFrame.h"
#include "FrameBytes.h"
#include "transport/FrameParser.h"
#include "platform/time.h"

using namespace transport_test;
using Mode = CFrameParser::Mode;

namespace {

// Delivers the stream chunk by chunk: one read never crosses a chunk
// boundary, as one USB transfer or one serial arrival would. A wait for more
// input succeeds while chunks remain.
class ChunkReader : public ILinkReader {
 public:
  // An empty chunk is not stored: it would make empty() and waitMore() promise input while read()
  // returns 0.
  void push(const Bytes& b) {
    if (!b.empty()) chunks_.push_back(b);
  }
  // The chunk size must not be 0, or the loop would never advance. Ten bytes with a chunk of 4
  // become reads of 4, 4 and 2.
  void pushSplit(const Bytes& b, size_t chunk) {
    for (size_t i = 0; i < b.size(); i += chunk)
      push(Bytes(b.begin() + i, b.begin() + std::min(b.size(), i + chunk)));
  }
  bool empty() const { return chunks_.empty(); }
  // Hands out at most what is left of the front chunk, even when more chunks wait: with 5 bytes in
  // front, a read of 3 gets 3 and the next gets 2. A return of 0 means no input is left.
  uint32_t read(uint8_t* dst, uint32_t n) override {
    if (chunks_.empty()) return 0;
    Bytes& front = chunks_.front();
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(front.size()));
    std::memcpy(dst, front.data(), take);
    front.erase(front.begin(), front.begin() + take);
    // A used-up chunk goes at once, so that empty() turns true with the last byte read and drain()
    // can rely on it.
    if (front.empty()) chunks_.pop_front();
    return take;
  }
  // Ignores the time-out and never sleeps, so a frame cut short fails its wait immediately instead
  // of slowing the test.
  bool waitMore(uint32_t) override { return !chunks_.empty(); }

 private:
  std::deque<Bytes> chunks_;
};

// A copy of one turn's result, needed because drain() reuses the same record for each turn.
struct Parsed {
  uint32_t handle;
  uint8_t type;
  uint32_t txFlags;
  uint32_t timestamp;
  uint32_t second;
  Bytes data;
};

// Runs turns as the receive thread would (while input waits or the parser
// holds bytes) and collects what each turn produced.
struct Outcome {
  std::vector<Parsed> records;
  // Turns in which parseOne returned false, for instance one spent on dropping garbage.
  int emptyTurns = 0;
};

// The caller owns the record, and it is not cleared between turns, so a field that a frame leaves
// out can still show its earlier value. maxTurns ends the loop if hasPending() never turns false.
Outcome drain(CFrameParser& parser, ChunkReader& reader, PASSTHRU_MSG& rec, int maxTurns = 100000) {
  Outcome run;
  for (int turn = 0; turn < maxTurns && (!reader.empty() || parser.hasPending()); ++turn) {
    uint8_t type = 0;
    // Reset on each turn, so a second timestamp carried over from an earlier frame can only come
    // from the parser's own state, not from this variable.
    uint32_t second = 0;
    if (parser.parseOne(reader, rec, type, second)) {
      EXPECT_LE(rec.DataSize, static_cast<uint32_t>(PASSTHRU_MSG_DATA_SIZE));
      EXPECT_EQ(rec.RxStatus, 0u);
      EXPECT_EQ(rec.ExtraDataIndex, 0u);
      run.records.push_back({rec.ProtocolID, type, rec.TxFlags, rec.Timestamp, second,
                             Bytes(rec.Data, rec.Data + rec.DataSize)});
    } else {
      ++run.emptyTurns;
    }
  }
  return run;
}

// Starts with a new parser and a zeroed record, so nothing carries over between calls. A stream
// longer than the chunk size, such as one with a 5000-byte payload, arrives in several reads.
Outcome parseStream(Mode mode, const Bytes& stream, size_t chunk = 4200) {
  CFrameParser parser(mode);
  ChunkReader reader;
  reader.pushSplit(stream, chunk);
  PASSTHRU_MSG rec{};
  return drain(parser, reader, rec);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
std::string modeName(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Byte ? "ByteMode" : "BlockMode";
}

class FrameParserTest : public testing::TestWithParam<Mode> {};

}  // namespace

// Vehicle-message layout by N, and fields a frame does not carry keeping the
// previous frame's values. A priming frame sets Timestamp to 100 us and the
// second timestamp to 200 us first.
TEST_P(FrameParserTest, LaysOutRecordsByTypeAndLength) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes payload;
    // The status byte where the payload has one, otherwise the frame type, as for a vehicle
    // message of one byte or none.
    uint32_t txFlags;
    uint32_t timestamp;
    uint32_t second;
    Bytes data;
  };
  // N is the sum of the parts present: 1 for the status, 4 for each timestamp, then the data. N=7
  // is 1+4+2 and N=10 is 1+4+4+1. Raw times are multiplied by 100, so 0x10 gives 1600.
  const Case cases[] = {
      {"N=1 message byte only", CMD_RECEIVE, {0xAB}, CMD_RECEIVE, 100, 200, {0xAB}},
      {"N=0 empty message", CMD_RECEIVE, {}, CMD_RECEIVE, 100, 200, {}},
      {"N=3 status and message",
       CMD_RECEIVE,
       vehiclePayload(true, 0x01, false, 0, false, 0, {0xC1, 0xC2}),
       0x01, 100, 200, {0xC1, 0xC2}},
      {"N=7 status, second timestamp, two bytes",
       CMD_RECEIVE,
       vehiclePayload(true, 0x21, false, 0, true, 3, {0xD1, 0xD2}),
       0x21, 100, 300, {0xD1, 0xD2}},
      {"N=10 status, both timestamps, one byte",
       CMD_RECEIVE,
       vehiclePayload(true, 0xFF, true, 0x10, true, 0x20, {0xE1}),
       0xFF, 1600, 3200, {0xE1}},
      {"N=14 timestamps are units of 100 us",
       CMD_RECEIVE,
       vehiclePayload(true, 0x00, true, 123456, true, 7, {1, 2, 3, 4, 5}),
       0x00, 12345600, 700, {1, 2, 3, 4, 5}},
      {"answer keeps its payload whole", CMD_GET_FIRMWARE_VERSION,
       Bytes{'1', '.', '0', '2', 0, 9, 9, 9, 9, 9, 9, 9}, CMD_GET_FIRMWARE_VERSION, 100, 200,
       Bytes{'1', '.', '0', '2', 0, 9, 9, 9, 9, 9, 9, 9}},
      {"soft reset answer", CMD_SOFT_RESET, {1}, CMD_SOFT_RESET, 100, 200, {1}},
  };
  // Handle 3 differs from the 9 used below, so a stale handle would show up too.
  const Bytes priming = frameOf(3, CMD_RECEIVE, vehiclePayload(true, 0, true, 1, true, 2, {0}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = parseStream(GetParam(), concat({priming, frameOf(9, c.type, c.payload)}));
    // Must stop the test here, since records[1] is read next.
    ASSERT_EQ(run.records.size(), 2u);
    const Parsed& p = run.records[1];
    EXPECT_EQ(p.handle, 9u);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.txFlags, c.txFlags);
    EXPECT_EQ(p.timestamp, c.timestamp);
    EXPECT_EQ(p.second, c.second);
    EXPECT_EQ(p.data, c.data);
  }
}

TEST_P(FrameParserTest, TwoFramesInOneReadComeOutInTwoTurns) {
  CFrameParser parser(GetParam());
  ChunkReader reader;
  // Both frames form one chunk, so a single read can deliver them together.
  reader.push(concat({frameOf(0, CMD_SOFT_RESET, {1}), frameOf(7, CMD_SET_CONFIG, {1})}));
  PASSTHRU_MSG rec{};
  uint8_t type = 0;
  uint32_t second = 0;
  ASSERT_TRUE(parser.parseOne(reader, rec, type, second));
  EXPECT_EQ(rec.ProtocolID, 0u);
  EXPECT_EQ(type, CMD_SOFT_RESET);
  EXPECT_TRUE(parser.hasPending()) << "the thread must come back for the second frame";
  ASSERT_TRUE(parser.parseOne(reader, rec, type, second));
  EXPECT_EQ(rec.ProtocolID, 7u);
  EXPECT_EQ(type, CMD_SET_CONFIG);
  EXPECT_FALSE(parser.parseOne(reader, rec, type, second));
  EXPECT_FALSE(parser.hasPending());
}

TEST_P(FrameParserTest, GarbageBeforeTheStartMarkerIsSkipped) {
  // None of these bytes is 0x01, the start marker, so none can be mistaken for the beginning of a
  // frame.
  const Bytes garbage{0x00, 0xFF, 0x03, 0x7E};
  const Outcome run = parseStream(GetParam(), concat({garbage, frameOf(4, CMD_TRANSMIT, {1})}));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].handle, 4u);
  if (GetParam() == Mode::Block) {
    EXPECT_EQ(run.emptyTurns, 4) << "block mode drops one garbage byte per turn";
  }
}

TEST_P(FrameParserTest, FrameWithoutEndMarkerIsNeverRouted) {
  Bytes bad = frameOf(5, CMD_CLEAR_RX_BUFFER, {0x55, 0x66});
  // Only the last byte is spoiled; the header and length stay valid, so the parser has to reject
  // the frame at its very end and still find the next one.
  bad.back() = 0x03;
  const Outcome run = parseStream(GetParam(), concat({bad, frameOf(6, CMD_CLEAR_TX_BUFFER, {1})}));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].handle, 6u);
  EXPECT_EQ(run.records[0].type, CMD_CLEAR_TX_BUFFER);
}

TEST_P(FrameParserTest, PayloadLongerThanARecordIsCutAndTheStreamGoesOn) {
  Bytes payload(5000);
  // Values run from 0x10 to 0x4F, so the payload holds no start marker, and a shift by a few bytes
  // would show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x10 + i % 0x40);
  const Outcome run = parseStream(GetParam(), concat({frameOf(0, CMD_SELFTEST, payload),
                                                  frameOf(0, CMD_SOFT_RESET, {1})}));
  ASSERT_EQ(run.records.size(), 2u);
  // The first 4128 bytes are kept; the other 872 must still be consumed, or they would be parsed
  // as the start of the next frame.
  EXPECT_EQ(run.records[0].data, Bytes(payload.begin(), payload.begin() + 4128));
  EXPECT_EQ(run.records[1].type, CMD_SOFT_RESET);
}

TEST_P(FrameParserTest, FrameSplitOverManyReadsIsParsedOnce) {
  const Bytes f = frameOf(2, CMD_RECEIVE, vehiclePayload(true, 1, true, 5, true, 6, {7, 8, 9}));
  // A chunk of 1 breaks the stream at every byte; 3 and 7 also let one read hold the end of a
  // frame and the start of the next.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    const Outcome run = parseStream(GetParam(), concat({f, f}), chunk);
    ASSERT_EQ(run.records.size(), 2u);
    for (const Parsed& p : run.records) {
      EXPECT_EQ(p.txFlags, 1u);
      EXPECT_EQ(p.timestamp, 500u);
      EXPECT_EQ(p.second, 600u);
      EXPECT_EQ(p.data, (Bytes{7, 8, 9}));
    }
  }
}

TEST_P(FrameParserTest, TruncatedStreamProducesNothing) {
  const Bytes f = frameOf(2, CMD_GET_CONFIG, {1, 2, 3, 4, 5});
  // Tries each proper prefix, from the first byte alone to the frame without its last byte.
  for (size_t cut = 1; cut < f.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome run = parseStream(GetParam(), Bytes(f.begin(), f.begin() + cut));
    EXPECT_TRUE(run.records.empty());
  }
}

// Also covers the TEST_P defined further down, as GoogleTest does not depend on the order within
// the file.
INSTANTIATE_TEST_SUITE_P(BothModes, FrameParserTest, testing::Values(Mode::Byte, Mode::Block),
                         modeName);

TEST(FrameParserBlockMode, LengthBeyondTheAssemblyBufferNeverCounts) {
  // N + 6 == 16384 still fits; one more byte of N never forms a frame.
  const Bytes fits = frameOf(1, CMD_SELFTEST, Bytes(16378, 0x00));
  // 16379 + 6 is 16385, one over the limit.
  const Bytes tooLong = frameOf(1, CMD_SELFTEST, Bytes(16379, 0x00));
  const Bytes tail = frameOf(3, CMD_SOFT_RESET, {1});

  Outcome run = parseStream(Mode::Block, concat({fits, tail}));
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].data.size(), 4128u);
  EXPECT_EQ(run.records[1].handle, 3u);

  // The rejected frame is passed over as garbage, which may take a turn per byte: some 16
  // thousand, well within drain()'s default of 100000. Handle 3 shows that the tail survived.
  run = parseStream(Mode::Block, concat({tooLong, tail}));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].handle, 3u);

  // Byte mode has no assembly buffer: the long frame is read and cut.
  run = parseStream(Mode::Byte, concat({tooLong, tail}));
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].data.size(), 4128u);
}

TEST(FrameParserBlockMode, InputThatDoesNotFitWaitsForALaterTurn) {
  // Three full link reads of small frames: more than the assembly buffer
  // takes at once, none may be lost.
  Bytes stream;
  int count = 0;
  while (stream.size() < 3 * CFrameParser::kInputSize) {
    // Handles cycle through 1 to 200, so they fit a byte and are never 0.
    const Bytes f = frameOf(static_cast<uint8_t>(1 + count % 200), CMD_RECEIVE,
                            vehiclePayload(true, 0, true, 1, true, 2, Bytes(20, 0x33)));
    stream.insert(stream.end(), f.begin(), f.end());
    ++count;
  }
  const Outcome run = parseStream(Mode::Block, stream, CFrameParser::kInputSize);
  ASSERT_EQ(run.records.size(), static_cast<size_t>(count));
}

TEST(FrameParserBlockMode, StrayStartMarkerDoesNotHoldUpLaterFrames) {
  // A lone 0x01 whose length promises more bytes than ever come.
  CFrameParser parser(Mode::Block);
  ChunkReader reader;
  PASSTHRU_MSG rec{};
  reader.push({0x01, 0x00, 0x64, 0x00, 0x05});
  EXPECT_TRUE(drain(parser, reader, rec).records.empty());
  // Outlasts the stall time by 50 ms of real time, so the next frame arrives only after the stray
  // header has gone stale.
  plat::sleepUnscaled(CFrameParser::kStallMs + 50);
  reader.push(frameOf(8, CMD_SOFT_RESET, {1}));
  // The same parser goes on, so any bytes left from the stray header must not swallow this frame.
  const Outcome run = drain(parser, reader, rec);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].handle, 8u);
}

TEST_P(FrameParserTest, ALongStreamInRandomChunksComesOutWhole) {
  Bytes stream;
  constexpr size_t kFrames = 20000;
  for (size_t i = 0; i < kFrames; ++i) {
    // Bytes 4 and 5 of the data carry the frame number, high byte first: frame 300 has 0x01, 0x2C.
    // Other data bytes equal the start marker, so frames must be followed by length, not by
    // searching for 0x01.
    const Bytes f = frameOf(5, CMD_RECEIVE,
                            vehiclePayload(true, 0, true, 1, true, 1,
                                           {0, 0, 1, 0x23, uint8_t(i >> 8), uint8_t(i), 1, 2, 0, 0, 0, 0}));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  CFrameParser parser(GetParam());
  ChunkReader reader;
  // The fixed seed gives the same chunk sizes, 1 to 6000 bytes, on every run.
  std::mt19937 random(7);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 6000);
    reader.push(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    at += n;
  }
  PASSTHRU_MSG rec{};
  // A turn yields at most one record, so 20000 frames need at least as many turns; the higher
  // limit leaves room for empty ones.
  const Outcome run = drain(parser, reader, rec, 1000000);
  ASSERT_EQ(run.records.size(), kFrames);
  // Checks order as well as number: a lost, repeated or swapped frame breaks the match at its
  // index. 20000 is below 65536, so the number never wraps.
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(run.records[i].data[4] << 8 | run.records[i].data[5], int(i & 0xFFFF)) << i;
}
