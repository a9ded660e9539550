// Monotonic clocks and the scaled pause.
#include "platform/time.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "posix/pause_scale.h"

namespace plat {

namespace {

uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUs(double us) {
  if (us <= 0) return;
  // The cap also keeps the cast below defined, because a double beyond the int64_t range must not
  // be converted.
  constexpr double kMaxUs = 1e15;  // far beyond any sensible pause
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(std::min(us, kMaxUs))));
}

}  // namespace

namespace detail {

double parsePauseScale(const char* text) {
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Trailing characters void the whole value: "0.5x" gives 1.0, as do "inf" and "-1", while "0" is
  // accepted and makes pause() return at once.
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) return 1.0;
  return v;
}

}  // namespace detail

// The cast wraps every 2^32 ms (about 49.7 days), so compare ticks by unsigned difference.
uint32_t tickMs() { return static_cast<uint32_t>(monotonicNs() / 1000000u); }

uint64_t tickUs() { return monotonicNs() / 1000u; }

double pauseScale() {
  // Read on the first call only; later changes to the environment have no effect.
  static const double scale = detail::parsePauseScale(std::getenv("QUARVO_PAUSE_SCALE"));
  return scale;
}

// With a scale of 0.5, pause(200) sleeps 100000 us.
void pause(uint32_t ms) { sleepUs(static_cast<double>(ms) * 1000.0 * pauseScale()); }

void sleepUnscaled(uint32_t ms) { sleepUs(static_cast<double>(ms) * 1000.0); }

}  // namespace plat
