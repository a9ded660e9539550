/*
 * Checks how the text of a pause scale is parsed, that pause() is stretched by that scale while
 * sleepUnscaled() is not, and that the millisecond and microsecond ticks follow the same time
 * base.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/time.h"
#include "posix/pause_scale.h"

namespace {

TEST(Time, PauseScaleParsing) {
  struct Case {
    const char* text;
    double scale;
  } cases[] = {
      {nullptr, 1.0}, {"", 1.0},     {"0", 0.0},    {"0.01", 0.01}, {"2.5", 2.5},  {"1e-3", 0.001},
      {"-1", 1.0},    {"-0.5", 1.0}, {"abc", 1.0},  {"0.5x", 1.0},  {"nan", 1.0}, {"inf", 1.0},
      {" ", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(plat::detail::parsePauseScale(c.text), c.scale) << (c.text ? c.text : "(null)");
  }
}

TEST(Time, PauseIsScaledAndSleepIsNot) {
  double scale = plat::pauseScale();
  EXPECT_DOUBLE_EQ(scale, plat::detail::parsePauseScale(std::getenv("QUARVO_PAUSE_SCALE")));

  auto start = std::chrono::steady_clock::now();
  plat::pause(200);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 200 * scale - 0.5);
  EXPECT_LT(ms, 200 * scale + 300);

  uint32_t t0 = plat::tickMs();
  uint64_t u0 = plat::tickUs();
  plat::sleepUnscaled(30);
  EXPECT_GE(plat::tickMs() - t0, 29u);  // ms ticks may cut the first partial ms
  EXPECT_GE(plat::tickUs() - u0, 30000u);
  EXPECT_LT(plat::tickUs() - u0, 1000000u);
}

TEST(Time, MillisecondAndMicrosecondTicksAgree) {
  uint64_t us = plat::tickUs();
  uint32_t ms = plat::tickMs();
  // Microseconds are read first, so ms should be equal or slightly later. The subtraction is done
  // in 32 bits, which keeps it right across a wrap, while a millisecond tick behind us / 1000
  // becomes a huge value and fails.
  EXPECT_LE(static_cast<uint32_t>(ms - static_cast<uint32_t>(us / 1000)), 5u);
}

}  // namespace
