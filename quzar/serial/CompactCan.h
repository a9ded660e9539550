// The box's compact CAN frames on the serial line, turned into the CAN layer
// 2 receive indications a client reads (group 3, object 25 of 18 bytes or
// object 27 of 22 bytes with the time stamp).
//
// Compact frame (offsets from its length byte):
//   type 0x10/0x11/0x12, 11-bit identifier: [2],[3] descriptor (data length
//     in the low four bits of [3], bit 4 of [3] remote frame), data from [4],
//     time stamp [12..13], 0x12 also [14..15] (the upper half, kept for 0x11);
//   type 0x20/0x21/0x22, 29-bit identifier: [2..5] descriptor, [6] flags
//     (data length in the low four bits), data from [7], time stamp
//     [16..17], 0x22 also [18..19].
// Types 0x10 and 0x20 carry no time stamp.
//
// Never reads past the object: at most 8 data bytes, and only the bytes the
// object holds (a short object gives zeros). Not thread-safe: the kept upper
// time-stamp half belongs to the one receive path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quzarserial {

inline bool isCompactCan(uint8_t group) {
  return group == 0x10 || group == 0x11 || group == 0x12 || group == 0x20 || group == 0x21 || group == 0x22;
}

class CompactCan {
 public:
  static constexpr size_t kRxObjectLength = 18;
  static constexpr size_t kRxObjectTimeStampLength = 22;

  // obj: the received object, n its length as received (obj[0] is its length
  // byte, obj[1] one of the compact types). Writes the indication into out
  // (at least 22 bytes) and returns its length.
  size_t convert(const uint8_t* obj, size_t n, uint8_t* out);

 private:
  uint8_t kept_[2] = {0, 0};  // upper time-stamp half of the last 0x12/0x22 frame
};

}  // namespace quzarserial
