// The box's output batching: bursts leave in few writes, in order and
// complete; a lone answer is written at once on the pushing thread; a failed
// write drops what follows instead of blocking the box.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "boxsim/output_batcher.h"

using boxsim::OutputBatcher;

namespace {

// Records every write: the bytes, their sizes and the writing thread.
struct Recorder {
  std::mutex m;
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
  std::vector<std::thread::id> threads;
  std::atomic<bool> fail{false};
  std::chrono::microseconds slow{0};

  OutputBatcher::Write writer() {
    return [this](std::span<const uint8_t> d) {
      if (slow.count() > 0) std::this_thread::sleep_for(slow);
      std::lock_guard<std::mutex> g(m);
      if (fail) return false;
      bytes.insert(bytes.end(), d.begin(), d.end());
      sizes.push_back(d.size());
      threads.push_back(std::this_thread::get_id());
      return true;
    };
  }
};

std::vector<uint8_t> frameOf(uint32_t i) {
  return {0x01, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16), 0x02};
}

}  // namespace

TEST(OutputBatcher, ABurstLeavesInFewBlocksInOrderAndComplete) {
  Recorder rec;
  rec.slow = std::chrono::microseconds(200);  // a peer that takes its time
  std::vector<uint8_t> expected;
  {
    OutputBatcher out(rec.writer(), 1000);
    for (uint32_t i = 0; i < 20000; ++i) {
      const auto f = frameOf(i);
      out.push(f);
      expected.insert(expected.end(), f.begin(), f.end());
    }
    out.flush();
    EXPECT_EQ(out.writes(), rec.sizes.size());
  }
  EXPECT_EQ(rec.bytes, expected);
  EXPECT_LT(rec.sizes.size(), 20000u / 10) << "frames were not gathered";
  for (size_t n : rec.sizes) EXPECT_LE(n, 1000u);
}

TEST(OutputBatcher, ALoneAnswerIsWrittenAtOnceOnThePushingThread) {
  Recorder rec;
  OutputBatcher out(rec.writer(), 1000);
  for (uint32_t i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(OutputBatcher::kBurstGap * 3);
    out.push(frameOf(i));
    std::lock_guard<std::mutex> g(rec.m);  // written before push() returned
    ASSERT_EQ(rec.sizes.size(), i + 1);
    EXPECT_EQ(rec.threads.back(), std::this_thread::get_id());
  }
}

TEST(OutputBatcher, AfterAFailedWriteEverythingLaterIsDroppedAndFlushReturns) {
  Recorder rec;
  OutputBatcher out(rec.writer(), 64);
  out.push(frameOf(0));
  rec.fail = true;
  for (uint32_t i = 1; i < 100000; ++i) out.push(frameOf(i));  // never held back for long
  out.flush();
  rec.fail = false;
  out.push(frameOf(7));
  out.flush();
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.bytes, frameOf(0));
}
