/*
 * Passes objects through a locked ring in which equal indices mean empty, and wakes waiting
 * writers whenever slots are freed.
 */
#include "quzar/AnswerQueue.h"

#include <chrono>
#include <cstring>

namespace qz {

bool AnswerQueue::put(const uint8_t* object, uint32_t waitMs) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto hasRoom = [&] { return (write_ + 1) % kSlots != read_; };
    // The wait releases mu_, so take() and clear() can make room meanwhile.
    if (!space_.wait_for(lock, std::chrono::milliseconds(waitMs), hasRoom)) return false;
    std::memcpy(slots_[write_].data(), object, object[0]);
    write_ = (write_ + 1) % kSlots;
  }
  // Signalled after the lock is released, so the woken reader need not wait for this writer.
  event_.signal();
  return true;
}

bool AnswerQueue::take(uint8_t* out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (read_ == write_) return false;
    std::memcpy(out, slots_[read_].data(), slots_[read_][0]);
    read_ = (read_ + 1) % kSlots;
  }
  space_.notify_all();
  return true;
}

uint32_t AnswerQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding kSlots keeps the difference from going negative: write_ 2 and read_ 48 give 4.
  return (write_ + kSlots - read_) % kSlots;
}

void AnswerQueue::clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_ = write_;
  }
  space_.notify_all();
}

}  // namespace qz
