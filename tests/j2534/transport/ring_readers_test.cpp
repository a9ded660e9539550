// Readers waiting on a ring: several reader threads take whole entries as a
// channel's readers do; every entry reaches exactly one reader, and no reader
// sleeps on while entries wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/RingBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLongWaitMs = 5000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Readers that take one u32 entry at a time with readEntry, as the
// channel's readers take one receive entry.
class Readers {
 public:
  Readers(CRingBuffer& ring, size_t threads, uint32_t entries) : ring_(ring), seen_(entries, 0) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Readers() { join(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Stops the readers once they have taken `total` entries (or after 20 s,
  // when some were lost).
  void finishAfter(uint32_t total) {
    const auto start = Clock::now();
    while (taken_.load() < total && msSince(start) < 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done_ = true;
    ring_.interruptWaits();
  }
  std::vector<int> seen() const { return seen_; }
  double longestWaitMs() const { return longestWaitMs_; }
  uint32_t taken() const { return taken_; }

 private:
  void run() {
    while (!done_) {
      const auto start = Clock::now();
      const bool data = ring_.waitForData(kLongWaitMs);
      const double waited = msSince(start);
      uint32_t value = 0;
      const auto got = ring_.readEntry(&value, sizeof value, [](const uint8_t*) { return 0u; }, nullptr, 0);
      std::lock_guard<std::mutex> g(takeLock_);
      if (data) longestWaitMs_ = std::max(longestWaitMs_, waited);
      if (got == CRingBuffer::Entry::Empty) continue;
      if (got != CRingBuffer::Entry::Taken || value >= seen_.size()) {
        ADD_FAILURE() << "a torn or foreign entry";
        continue;
      }
      ++seen_[value];
      ++taken_;
    }
  }

  CRingBuffer& ring_;
  std::mutex takeLock_;  // the counters below
  std::vector<int> seen_;
  double longestWaitMs_ = 0;
  std::atomic<uint32_t> taken_{0};
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

TEST(RingBufferReaders, EveryWaitingReaderWakesForABurstOfEntries) {
  // Four readers asleep on an empty ring, then four entries back to back:
  // each reader must get one at once. (A ring that signalled only on empty
  // to non-empty would leave three asleep until their time-out.)
  CRingBuffer ring(1024);
  Readers readers(ring, 4, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all four waiting
  const auto start = Clock::now();
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(ring.writeWhole(&i, sizeof i));
  readers.finishAfter(4);
  readers.join();
  EXPECT_LT(msSince(start), kLongWaitMs / 2.0) << "a reader slept while entries waited";
  EXPECT_EQ(readers.seen(), std::vector<int>(4, 1));
}

TEST(RingBufferReaders, SeveralReadersTakeEveryEntryOnceUnderLoad) {
  constexpr uint32_t kEntries = 20000;
  CRingBuffer ring(4 * 64);  // small: the writer often finds it full
  Readers readers(ring, 3, kEntries);
  for (uint32_t i = 0; i < kEntries;) {
    if (ring.writeWhole(&i, sizeof i)) {
      ++i;
      // Now and then a pause, so that the readers drain the ring and wait.
      if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::yield();
    }
  }
  readers.finishAfter(kEntries);
  readers.join();
  const auto seen = readers.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kEntries))
      << "lost: " << std::count(seen.begin(), seen.end(), 0);
  EXPECT_LT(readers.longestWaitMs(), kLongWaitMs / 2.0) << "a reader slept while entries waited";
}

TEST(RingBufferReaders, WaitReturnsAtOnceWithDataWithoutTimeOrWhenInterrupted) {
  CRingBuffer ring(16);
  auto start = Clock::now();
  EXPECT_FALSE(ring.waitForData(0));  // empty, no time: just a look
  EXPECT_FALSE(ring.waitForData(20));
  EXPECT_GE(msSince(start), 19.0);
  const uint8_t b = 7;
  ring.write(&b, 1);
  EXPECT_TRUE(ring.waitForData(0));
  uint8_t out = 0;
  ring.read(&out, 1);

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.interruptWaits();
  });
  start = Clock::now();
  EXPECT_FALSE(ring.waitForData(kLongWaitMs));
  EXPECT_LT(msSince(start), kLongWaitMs / 2.0);
  waker.join();
  // For good: a later wait does not wait, but data still comes first.
  start = Clock::now();
  EXPECT_FALSE(ring.waitForData(kLongWaitMs));
  EXPECT_LT(msSince(start), kLongWaitMs / 2.0);
  ring.write(&b, 1);
  EXPECT_TRUE(ring.waitForData(kLongWaitMs));
}
