// The block codec and the receive state machine, without threads or ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlockCodec.h"
#include "RingBuffer.h"

namespace {

using linkserial::BlockType;
using linkserial::CBlockReceiver;

// Drives the serial link's block layer with fixed bytes: cutting a frame into blocks, building a
// block with its checksum, reassembling received blocks and buffering frames in a ring. The
// receiver takes bytes through process and reports through the Host callbacks, whose log keeps the
// order of deliveries and answers. In the cut table a frame that fits one block is Single, while
// 200 bytes at block size 64 give 64 + 64 + 64 + 8.
TEST(BlockCut, FrameLengthsAgainstBlockSize) {
  struct Case {
    size_t frame, block;
    std::vector<std::pair<BlockType, size_t>> blocks;
  };
  const Case cases[] = {
      {64, 64, {{BlockType::Single, 64}}},
      {65, 64, {{BlockType::LongFirst, 64}, {BlockType::LongLast, 1}}},
      {200, 64,
       {{BlockType::LongFirst, 64}, {BlockType::LongMiddle, 64}, {BlockType::LongMiddle, 64},
        {BlockType::LongLast, 8}}},
      {6, 255, {{BlockType::Single, 6}}},
      {300, 256, {{BlockType::LongFirst, 255}, {BlockType::LongLast, 45}}},  // one length byte
  };
  for (const Case& c : cases) {
    const auto cuts = linkserial::cutFrame(c.frame, c.block);
    ASSERT_EQ(cuts.size(), c.blocks.size()) << c.frame << "/" << c.block;
    size_t offset = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].type, c.blocks[i].first) << c.frame << " block " << i;
      EXPECT_EQ(cuts[i].length, c.blocks[i].second) << c.frame << " block " << i;
      EXPECT_EQ(cuts[i].offset, offset);
      offset += cuts[i].length;
    }
  }
}

TEST(BlockBuild, ChecksumMakesPayloadSumZero) {
  const uint8_t payload[] = {1, 2, 3};
  // Type 5 and length 3 stay out of the sum: 1 + 2 + 3 + 0xFA = 256, which is 0 in one byte.
  EXPECT_EQ(linkserial::buildBlock(BlockType::Single, payload, 3),
            (std::vector<uint8_t>{5, 3, 1, 2, 3, 0xFA}));
}

// Records what the receiver asks for, as text.
struct Host : linkserial::BlockReceiverHost {
  std::string log;
  std::vector<uint8_t> rx;
  void onAck() override { log += "ack "; }
  void onNak() override { log += "nak "; }
  void onBusy() override { log += "busy "; }
  void onFrameStart() override { log += "start "; }
  bool deliver(const uint8_t* p, size_t n, bool signal) override {
    rx.insert(rx.end(), p, p + n);
    // The signal comes with the block that completes a frame; logging it separately makes a signal
    // in mid-frame fail the comparison.
    log += signal ? "deliver+signal " : "deliver ";
    return true;
  }
  void answer(uint8_t b) override { log += b == 6 ? "ACK " : "NAK "; }
  void traceLine(const char*, int, int) override {}
  uint32_t nowMs() override { return 0; }
};

TEST(BlockReceiver, ReassemblesAndAnswers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string log;
    std::vector<uint8_t> rx;
  };
  // Blocks are delivered as they pass their checksum, not once the frame is complete. In the last
  // case 3 + 0 is not zero, so the middle block gets a NAK, while the 1 from the first block stays
  // delivered.
  const Case cases[] = {
      {"good single", {5, 3, 1, 2, 3, 0xFA}, "start deliver+signal ACK ", {1, 2, 3}},
      {"bad single", {5, 3, 1, 2, 3, 0xFB}, "start NAK ", {}},
      {"answers", {6, 7, 8}, "ack nak busy ", {}},
      {"noise is ignored", {0x00, 0x55, 0xFF, 9}, "", {}},
      {"long frame",
       {2, 2, 1, 2, 0xFD, 3, 1, 3, 0xFD, 4, 1, 4, 0xFC},
       "start deliver ACK deliver ACK deliver+signal ACK ",
       {1, 2, 3, 4}},
      {"bad middle block", {2, 1, 1, 0xFF, 3, 1, 3, 0}, "start deliver ACK NAK ", {1}},
  };
  for (const Case& c : cases) {
    Host host;
    CBlockReceiver rx(host);
    // One byte per read for type and length, then the payload in one read,
    // as the reader thread reads.
    for (size_t i = 0; i < c.bytes.size();) {
      // The good single is read as 1, 1 and 4 bytes, the last read being three payload bytes and
      // the checksum.
      const size_t n = std::min(rx.nextReadLength(), c.bytes.size() - i);
      rx.process(&c.bytes[i], n);
      i += n;
    }
    EXPECT_EQ(host.log, c.log) << c.name;
    EXPECT_EQ(host.rx, c.rx) << c.name;
    EXPECT_EQ(rx.state(), CBlockReceiver::State::ExpectType) << c.name;
  }
}

TEST(BlockReceiver, InProgressUntilFrameEndOrSilence) {
  Host host;
  CBlockReceiver rx(host);
  const uint8_t first[] = {2, 1, 9, 0xF7};
  rx.process(first, 1);
  EXPECT_TRUE(rx.receiveInProgress());
  rx.process(first + 1, 1);
  // The length byte was 1, so one payload byte and the checksum are due.
  EXPECT_EQ(rx.nextReadLength(), 2u);
  rx.process(first + 2, 2);
  EXPECT_TRUE(rx.receiveInProgress());  // the frame goes on
  rx.reset();
  EXPECT_FALSE(rx.receiveInProgress());
  EXPECT_EQ(rx.nextReadLength(), 1u);
}

TEST(RingBuffer, HoldsSizeMinusOneAndTakesWholeFrames) {
  linkserial::CRingBuffer ring;
  ring.SetBufferSize(16);
  std::vector<uint8_t> data(20, 0xAB);
  EXPECT_EQ(ring.Write(data.data(), data.size(), false), 15u);
  // Write took 15 of the 20 bytes, but WriteAll takes all or nothing, so the full ring refuses
  // even one byte.
  EXPECT_FALSE(ring.WriteAll(data.data(), 1, false));
  ring.Clear();

  // A frame wrapping around the ring's end, taken only when complete.
  const uint8_t pad[10] = {};
  // Writing and reading back 10 bytes moves the ring's positions forward, so that the 8-byte frame
  // below crosses the end of the 16-byte buffer.
  ring.Write(pad, 10, false);
  uint8_t sink[10];
  ring.Read(sink, 10);
  const uint8_t frame[] = {1, 0, 2, 0, 0x0A, 7, 8, 2};
  ring.Write(frame, 5, false);
  uint8_t out[64];
  // The frame's third byte gives 2 data bytes, and 6 bytes of framing make 8. With 5 present the
  // result is 0 and they stay in the ring.
  EXPECT_EQ(ring.TakeFrame(out, sizeof out), 0);
  ring.Write(frame + 5, 3, true);
  EXPECT_TRUE(ring.event().wait(0));
  ASSERT_EQ(ring.TakeFrame(out, sizeof out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(frame, frame + 8));
  // A frame longer than the caller's room is reported, not taken.
  const uint8_t big[] = {1, 0, 0x10, 0};
  ring.Write(big, 4, false);
  // Four bytes are enough to know the size: 16 + 6 = 22, returned as a negative number.
  EXPECT_EQ(ring.TakeFrame(out, 8), -(0x10 + 6));
  EXPECT_EQ(ring.Count(), 4u);
}

}  // namespace
