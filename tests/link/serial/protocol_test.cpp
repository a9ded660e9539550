// The block protocol end to end: frames with sequence numbers go from the
// link through a simulated line to the box, which records them and echoes
// them back; under each line fault every frame must arrive, in order.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/LinkSerialFixture.h"

namespace {

using namespace std::chrono_literals;

// A command frame (01, handle, length, code, payload, 02) whose payload
// starts with a 16-bit sequence number.
std::vector<uint8_t> frame(uint16_t seq, size_t payload) {
  std::vector<uint8_t> f = {0x01, 0x07, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8),
                            0x04};
  for (size_t i = 0; i < payload; ++i) {
    f.push_back(i == 0 ? static_cast<uint8_t>(seq) : i == 1 ? static_cast<uint8_t>(seq >> 8)
                                                            : static_cast<uint8_t>(seq + i));
  }
  f.push_back(0x02);
  return f;
}

// Payload sizes that give single blocks, exact fits and long frames.
size_t sizeFor(uint16_t seq) {
  static const size_t sizes[] = {2, 58, 59, 60, 200, 600, 3};
  return sizes[seq % 7];
}

class BlockProtocol : public serialtest::SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    boxsim::SerialBoxConfig config;
    config.flashVersion = "2.05";  // no download
    startBox(config);
    box_->setFrameHandler([this](const std::vector<uint8_t>& f) {
      {
        std::lock_guard<std::mutex> g(mu_);
        boxGot_.push_back(f);
      }
      box_->sendFrame(f);  // echo
    });
    ASSERT_EQ(init(&id_), 0) << flushedTrace();
  }

  // Sends count frames, reads the echoes; returns the echoed frames.
  std::vector<std::vector<uint8_t>> exchange(uint16_t count, const std::function<void(uint16_t)>& during = {}) {
    auto& l = link();
    std::vector<uint8_t> stream;
    size_t expected = 0;
    for (uint16_t seq = 0; seq < count; ++seq) {
      if (during) during(seq);
      const auto f = frame(seq, sizeFor(seq));
      expected += f.size();
      size_t sent = 0;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (sent < f.size() && std::chrono::steady_clock::now() < until) {
        sent += l.Write(id_, f.data() + sent, static_cast<uint32_t>(f.size() - sent));
        if (sent < f.size()) std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(sent, f.size());
    }
    plat::Event data = plat::Event::borrow(l.GetEvent(id_), plat::Reset::Auto);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (stream.size() < expected && std::chrono::steady_clock::now() < until) {
      data.wait(200);
      uint8_t buf[4096];
      for (uint32_t n; (n = l.Read(id_, buf, sizeof buf)) > 0;) stream.insert(stream.end(), buf, buf + n);
    }
    // Cut the stream into frames by their length fields.
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + 4 <= stream.size();) {
      const size_t len = stream[at + 2] + (stream[at + 3] << 8) + 6u;
      if (at + len > stream.size()) break;
      frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + len));
      at += len;
    }
    return frames;
  }

  void expectAllInOrder(const std::vector<std::vector<uint8_t>>& frames, uint16_t count, const char* side) {
    ASSERT_EQ(frames.size(), count) << side;
    for (uint16_t seq = 0; seq < count; ++seq) {
      EXPECT_EQ(frames[seq], frame(seq, sizeFor(seq))) << side << " frame " << seq;
      if (frames[seq] != frame(seq, sizeFor(seq))) return;
    }
  }

  // Drops frames that repeat the one before, expecting at most one.
  static std::vector<std::vector<uint8_t>> withoutRepeats(std::vector<std::vector<uint8_t>> frames,
                                                          const char* side) {
    const size_t before = frames.size();
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    EXPECT_LE(before - frames.size(), 1u) << side;
    return frames;
  }

  std::vector<std::vector<uint8_t>> boxGot() {
    std::lock_guard<std::mutex> g(mu_);
    return boxGot_;
  }

  uint32_t id_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> boxGot_;
};

TEST_F(BlockProtocol, FramesArriveOnceAndInOrderWithEachBlockSize) {
  for (uint32_t size : {64u, 10u, 256u}) {
    SCOPED_TRACE(size);
    {
      std::lock_guard<std::mutex> g(mu_);
      boxGot_.clear();
    }
    link().SetSerialBlocksize(id_, size);
    box_->box().updateConfig([&](boxsim::BoxConfig& c) { c.serialBlockSize = static_cast<uint8_t>(size); });
    const auto echoed = exchange(40);
    expectAllInOrder(boxGot(), 40, "box");
    expectAllInOrder(echoed, 40, "pc");
  }
  // The last ACK leaves and the flag follows the last block's delivery.
  for (int i = 0; i < 100 && (link().GetRxStatus(id_) != 0 || link().GetTxBufferDataSize(id_) != 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link().GetTxBufferDataSize(id_), 0u);
  EXPECT_EQ(link().GetOccupiedTxBuffer(id_), 0u);
  EXPECT_EQ(link().GetRxStatus(id_), 0);
}

// Each fault strikes while frames flow; the damaged block is repeated.
TEST_F(BlockProtocol, LineFaultsAreRepairedByRepeats) {
  struct Case {
    const char* name;
    std::function<void(boxsim::SerialBox&)> fault;
    const char* traced;  // a line the PC's trace must show, or nullptr
  };
  const Case cases[] = {
      {"block to the PC with a bad checksum", [](boxsim::SerialBox& b) { b.corruptNextBlock(); }, nullptr},
      {"block to the box corrupted on the line",
       [](boxsim::SerialBox& b) { b.line()->corruptNext(boxsim::Direction::ToBox, 0x40); },
       "Tx Block NAK --> retry!"},
      {"noise burst towards the PC",
       [](boxsim::SerialBox& b) { b.noiseBurst({0x05, 0x03, 0x11, 0x22, 0x33, 0x44, 0x00, 0x99}); }, nullptr},
      {"box busy for a while", [](boxsim::SerialBox& b) { b.busyFor(3); }, "Tx Block BUSY"},
      {"silent line for a moment",
       [](boxsim::SerialBox& b) {
         b.setSilent(true);
         std::thread([&b] {
           std::this_thread::sleep_for(800ms);
           b.setSilent(false);
         }).detach();
       },
       "Tx Block Timeout --> retry!"},
      {"line speed mismatch for a moment",
       [](boxsim::SerialBox& b) {
         b.setSpeedMismatch(57600);
         std::thread([&b] {
           std::this_thread::sleep_for(800ms);
           b.setSpeedMismatch(0);
         }).detach();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(mu_);
      boxGot_.clear();
    }
    const auto echoed = exchange(21, [&](uint16_t seq) {
      if (seq == 10) c.fault(*box_);
    });
    std::this_thread::sleep_for(900ms);  // the background clears have run
    // A fault that swallows an ACK (a silent line, or a slow machine that lets
    // the 1500 ms wait run out) makes the sender repeat a block the other
    // side already took; the block format cannot tell such a repeat from a
    // new block (see LostAckRepeatsTheBlockAfterTheTimeout). Nothing may be
    // lost or reordered, and at most that one block may come twice.
    expectAllInOrder(withoutRepeats(boxGot(), "box"), 21, "box");
    expectAllInOrder(withoutRepeats(echoed, "pc"), 21, "pc");
    if (c.traced != nullptr) {
      EXPECT_NE(flushedTrace().find(c.traced), std::string::npos);
    }
  }
}

// The block format has no sequence number: when the box's ACK is lost the
// PC repeats a block the box already took, and the box cannot tell the
// repeat from a new frame with the same bytes. Nothing is lost and the
// order holds; the one repeated frame arrives twice.
TEST_F(BlockProtocol, LostAckRepeatsTheBlockAfterTheTimeout) {
  const auto echoed = exchange(6, [&](uint16_t seq) {
    if (seq == 3) box_->loseNextAck();
  });
  auto got = boxGot();
  ASSERT_EQ(got.size(), 7u);
  size_t repeats = 0;
  for (size_t i = 1; i < got.size(); ++i) repeats += got[i] == got[i - 1];
  EXPECT_EQ(repeats, 1u);
  got.erase(std::unique(got.begin(), got.end()), got.end());
  expectAllInOrder(got, 6, "box");
  EXPECT_NE(flushedTrace().find("Tx Block Timeout --> retry!"), std::string::npos);
}

TEST_F(BlockProtocol, DeadLineAbortsTheBlockAfterFourTries) {
  box_->setSilent(true);
  const auto f = frame(1, 200);
  ASSERT_EQ(link().Write(id_, f.data(), static_cast<uint32_t>(f.size())), f.size());
  const auto until = std::chrono::steady_clock::now() + 15s;
  std::string t;
  while (std::chrono::steady_clock::now() < until &&
         (t = flushedTrace()).find("Tx Block Timeout --> abort!") == std::string::npos) {
    std::this_thread::sleep_for(200ms);
  }
  size_t retries = 0;
  for (size_t at = 0; (at = t.find("Tx Block Timeout --> retry!", at)) != std::string::npos; ++at) ++retries;
  EXPECT_EQ(retries, 3u);
  EXPECT_NE(t.find("Tx Block Timeout --> abort!"), std::string::npos);
  // The rest of the frame is dropped; the next frame goes out when the
  // line is back.
  box_->setSilent(false);
  const auto echoed = exchange(2);
  expectAllInOrder(boxGot(), 2, "box");
  EXPECT_EQ(link().Deinit(id_), 1);
}

// The J2534 library waits 2500 ms for the box's answer, then reports the
// write failed and withdraws it. With the line dead for 3 s, the withdrawn
// frame must not reach the box when the line comes back (before, the next
// repeat delivered it), while what is written afterwards arrives.
TEST_F(BlockProtocol, WithdrawnFrameNeverArrivesWhenTheLineComesBack) {
  ASSERT_NE(link().WithdrawTx, nullptr);
  box_->setSilent(true);
  const auto given = frame(99, 20);
  ASSERT_EQ(link().Write(id_, given.data(), static_cast<uint32_t>(given.size())), given.size());
  const auto queued = frame(98, 20);  // written behind it, also given up
  ASSERT_EQ(link().Write(id_, queued.data(), static_cast<uint32_t>(queued.size())), queued.size());
  std::this_thread::sleep_for(2500ms);
  link().WithdrawTx(id_);
  std::this_thread::sleep_for(500ms);
  box_->setSilent(false);
  exchange(3);
  std::this_thread::sleep_for(300ms);  // a late repeat would have come by now
  expectAllInOrder(boxGot(), 3, "box");
  EXPECT_NE(flushedTrace().find("Tx frame withdrawn"), std::string::npos);
}

// More than the 32 KiB protocol transmit buffer written while the line is
// dead: every write takes its whole frame or nothing, so no fragment is left
// to be glued to the frame after it.
TEST_F(BlockProtocol, WritesTakeWholeFramesOrNothingWhenTheBufferIsFull) {
  box_->setSilent(true);
  const auto big = frame(7, 1000);
  size_t accepted = 0;
  for (int i = 0; i < 40; ++i) {
    const uint32_t n = link().Write(id_, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_TRUE(n == 0 || n == big.size()) << "write " << i << " took " << n << " bytes";
    accepted += n;
  }
  EXPECT_LT(accepted, 40 * big.size());  // the buffer did fill up
  link().WithdrawTx(id_);
  // The line comes back once the block sent into it has left for the port
  // (a loaded machine may still hold it a moment): it is lost on the dead
  // line, and no block of the withdrawn frames follows it.
  for (int i = 0; i < 500 && link().GetTxBufferDataSize(id_) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  box_->setSilent(false);
  const auto echoed = exchange(3);
  expectAllInOrder(echoed, 3, "PC");
}

}  // namespace
