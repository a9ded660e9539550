// A bytes-per-second pacer (token bucket): how many bytes a line may carry
// now, and how long to wait for the next one. The bucket holds at most
// kBurstSeconds of line time, so over any span T no more than
// rate * (T + kBurstSeconds) bytes pass, however the caller's sleeps jitter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace boxsim {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurstSeconds = 0.01;

  explicit Pacer(double bytesPerSecond) { setRate(bytesPerSecond); }

  void setRate(double bytesPerSecond) { rate_ = std::max(bytesPerSecond, 1.0); }

  // Bytes that may go now (0: wait waitMs() first).
  size_t allowance(Clock::time_point now) {
    refill(now);
    return static_cast<size_t>(credit_);
  }
  void consume(size_t n) { credit_ -= static_cast<double>(n); }

  // Milliseconds until the next byte may go (at least 1).
  uint32_t waitMs() const {
    double missing = 1.0 - credit_;
    if (missing <= 0) return 1;
    return static_cast<uint32_t>(std::max(1.0, std::ceil(missing / rate_ * 1000.0)));
  }

 private:
  void refill(Clock::time_point now) {
    if (started_) {
      double elapsed = std::chrono::duration<double>(now - last_).count();
      credit_ = std::min(credit_ + elapsed * rate_, std::max(1.0, rate_ * kBurstSeconds));
    } else {
      credit_ = 1.0;  // the first byte goes at once
      started_ = true;
    }
    last_ = now;
  }

  double rate_ = 1.0;
  double credit_ = 0;
  bool started_ = false;
  Clock::time_point last_{};
};

}  // namespace boxsim
