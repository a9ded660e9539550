// Clocks and pauses.
//
// Pauses are the fixed sleeps of the protocols (for example 3000 ms after a
// device is closed); they are multiplied by QUARVO_PAUSE_SCALE (default 1,
// read once) so tests can run them shorter. Time-outs are never scaled: a
// wait that ends early when something arrives uses the plain value.
#pragma once

#include <cstdint>

namespace plat {

uint32_t tickMs();  // monotonic milliseconds, wraps like GetTickCount
uint64_t tickUs();  // monotonic microseconds
void pause(uint32_t ms);  // scaled sleep
void sleepUnscaled(uint32_t ms);
double pauseScale();  // the factor in use

}  // namespace plat
