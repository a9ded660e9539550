/*
 * Holds the side-effect-free checks that decide whether a configuration value is acceptable,
 * leaving the error to the caller.
 */
#include "can/CanParams.h"

namespace canparam {

bool rateAccepted(uint32_t value, std::span<const uint32_t> rates) {
  for (uint32_t rate : rates) {
    // Integer division rounds the tolerance down: 33333 gives 333, so 33000 to 33666 pass.
    const uint32_t tolerance = rate / 100;
    if (value >= rate - tolerance && value <= rate + tolerance) return true;
  }
  return false;
}

const Range* findRange(std::span<const Range> table, uint32_t id) {
  for (const Range& r : table)
    if (r.id == id) return &r;
  return nullptr;
}

bool inRange(const Range& range, uint32_t value) {
  return (value >= range.min && value <= range.max) || (range.hasExtra && value == range.extra);
}

bool canPinsValid(uint32_t value) {
  const uint32_t first = value & 0xFF;
  const uint32_t second = (value >> 8) & 0xFF;
  for (uint32_t pin : {first, second})
    if (pin > 15 || pin == 4 || pin == 5) return false;
  // 0x060E passes as pins 14 and 6, 0x0606 is refused as a duplicate, and 0 passes although both
  // halves are equal.
  return !((value & 0xFFFF) != 0 && first == second);
}

}  // namespace canparam
