// A wait deadline on the monotonic clock, for loops around poll().
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/sync.h"

namespace plat::detail {

class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs)
      : infinite_(timeoutMs == kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

  // Milliseconds left for poll(): -1 for no limit, rounded up so that poll
  // never returns just before the deadline.
  int pollTimeout() const {
    if (infinite_) return -1;
    auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }
  bool expired() const { return !infinite_ && std::chrono::steady_clock::now() >= end_; }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace plat::detail
