// The serial box's locks: the PC's identification query and a frame for the
// box's firmware, fed from two threads at once. Under ThreadSanitizer a lock
// taken in both orders by these paths is reported at once (its lock-order
// detector needs no deadlock to happen); in any build a deadlock fails the
// test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "serialbox/serial_box.h"

namespace {

// A block of the serial protocol holding one whole frame (type 5): type,
// length, the frame, a checksum that makes the frame's bytes sum to 0.
std::vector<uint8_t> wholeFrameBlock(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> block = {0x05, static_cast<uint8_t>(frame.size())};
  uint8_t sum = 0;
  for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
  block.insert(block.end(), frame.begin(), frame.end());
  block.push_back(static_cast<uint8_t>(0u - sum));
  return block;
}

TEST(SerialBoxLocks, IdentificationAndBoxFramesAtOnceTakeTheLocksInOneOrder) {
  boxsim::SerialBoxConfig config;
  config.ackTimeoutMs = 1;  // no PC acknowledges: the box's sender gives up at once
  boxsim::SerialBox box({}, config);
  ASSERT_EQ(box.stage(), boxsim::SerialBox::Stage::Firmware);
  const auto ident = wholeFrameBlock({0x04, 0x00, 0x00, 0xFC});
  const auto vbatt = wholeFrameBlock({0x01, 0x00, 0x00, 0x00, 0x0A, 0x02});  // READ_VBATT

  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  auto feed = [&](const std::vector<uint8_t>& block) {
    for (int i = 0; i < 200; ++i) box.onBytes(block.data(), block.size());
    std::lock_guard<std::mutex> guard(m);
    ++finished;
    cv.notify_all();
  };
  std::thread a(feed, ident), b(feed, vbatt);
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; })) {
    // The threads hold the box's locks for ever: no clean end is possible.
    std::fprintf(stderr, "the serial box deadlocked between the identification and a box frame\n");
    std::_Exit(1);
  }
  lock.unlock();
  a.join();
  b.join();
}

}  // namespace
