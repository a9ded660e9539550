/*
 * Rewrites a compact CAN frame into the fixed layout of a receive indication. The type's high four
 * bits pick where the fields are read, the low four whether a time stamp is taken over. Frames
 * must be converted in the order received, since the upper stamp half is carried from one call to
 * the next.
 */
#include "CompactCan.h"

#include <algorithm>
#include <cstring>

namespace quzarserial {
namespace {

constexpr uint8_t kGroupCanL2 = 0x03;
constexpr uint8_t kRxObjectInd = 25;
constexpr uint8_t kRxObjectTimeStampInd = 27;
constexpr size_t kMaxData = 8;

}  // namespace

size_t CompactCan::convert(const uint8_t* obj, size_t n, uint8_t* out) {
  // A byte the object does not hold reads as 0.
  auto at = [&](size_t i) -> uint8_t { return i < n ? obj[i] : 0; };
  const uint8_t type = at(1);
  const bool extended = (type & 0xF0) == 0x20;
  const bool stamped = (type & 0x0F) != 0;
  const bool upperHalf = (type & 0x0F) == 2;

  const size_t length = stamped ? kRxObjectTimeStampLength : kRxObjectLength;
  std::memset(out, 0, length);
  out[0] = static_cast<uint8_t>(length);
  out[1] = kGroupCanL2;
  out[2] = stamped ? kRxObjectTimeStampInd : kRxObjectInd;
  out[3] = 0;  // channel

  size_t dataAt = 0;
  size_t dataLength = 0;
  size_t stampAt = 0;
  if (extended) {
    for (size_t i = 0; i < 4; ++i) out[6 + i] = at(2 + i);
    out[5] = at(6);
    dataLength = at(6) & 0x0F;
    dataAt = 7;
    stampAt = 16;
  } else {
    dataLength = at(3) & 0x0F;
    // The remote flag moves from bit 4 to bit 6: 0x18 in [3] becomes 0x48, still with length 8.
    out[5] = static_cast<uint8_t>(dataLength | ((at(3) & 0x10) != 0 ? 0x40 : 0));
    out[6] = at(2);
    out[7] = static_cast<uint8_t>(at(3) & 0xF0);
    dataAt = 4;
    stampAt = 12;
  }
  // A data length of 9-15 still fills only the 8-byte field.
  const size_t copy = std::min(dataLength, kMaxData);
  // The data ends at out[17] at the latest, just before the time stamp at out[18].
  for (size_t i = 0; i < copy; ++i) out[10 + i] = at(dataAt + i);

  if (stamped) {
    out[18] = at(stampAt);
    out[19] = at(stampAt + 1);
    // After a 0x12 frame with upper half 34 12, later 0x11 frames report 34 12 too, until a new
    // upper half arrives.
    if (upperHalf) {
      kept_[0] = at(stampAt + 2);
      kept_[1] = at(stampAt + 3);
    }
    out[20] = kept_[0];
    out[21] = kept_[1];
  }
  return length;
}

}  // namespace quzarserial
