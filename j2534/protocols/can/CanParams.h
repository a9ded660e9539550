// Value checks of the CAN family's configuration parameters: the data-rate
// table with its tolerance, plain ranges, and the J1962 pin pairs of the
// pin-switched CAN channels. Pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace canparam {

// Bit rates a CAN controller of the box runs at.
inline constexpr uint32_t kCanRates[] = {10000, 25000, 33333,  40000,  50000,  62500,
                                         75000, 80000, 83333,  95200,  100000, 125000,
                                         250000, 500000, 800000, 1000000};

// True when value lies within +-1 % (integer rate / 100) of one of rates.
bool rateAccepted(uint32_t value, std::span<const uint32_t> rates);

// A parameter accepted in min..max, and optionally one more single value.
struct Range {
  uint32_t id;
  uint32_t min;
  uint32_t max;
  bool hasExtra = false;
  uint32_t extra = 0;
};
// The entry for id, or nullptr.
const Range* findRange(std::span<const Range> table, uint32_t id);
bool inRange(const Range& range, uint32_t value);

// J1962_PINS (0x0000PPSS) of a pin-switched CAN channel: each pin at most 15
// and neither 4 nor 5 (the grounds), and not the same pin twice unless the
// value is 0 (no pins). Bits 16 to 31 are not examined.
bool canPinsValid(uint32_t value);

}  // namespace canparam
