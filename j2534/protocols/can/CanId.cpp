/*
 * Translates CAN identifiers between big-endian message bytes and the two frame layouts. encode
 * and decode both ask plainLayout for the board's layout, so the two directions stay each other's
 * inverse. The caller supplies the identifier size, because the frame bytes alone do not tell it.
 */
#include "can/CanId.h"

namespace canid {

bool plainLayout(uint8_t board) {
  return (board >= 29 && board <= 33) || board == 37 || (board >= 41 && board <= 44);
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
// when shifted by 24.
uint32_t readBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void writeBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// In the plain layout out must not overlap msgData, since out[0] is written before msgData[0] is
// read. The 11-bit identifier 0x7E8 becomes E8 07 00 00 in the plain layout and 00 00 FD 00 (0x7E8
// << 5) in the controller layout.
void encode(const uint8_t* msgData, bool is29Bit, uint8_t board, uint8_t* out) {
  if (plainLayout(board)) {
    out[0] = msgData[3];
    if (is29Bit) {
      out[1] = msgData[2];
      out[2] = msgData[1];
      out[3] = msgData[0];
    } else {
      out[1] = msgData[2] & 0x07;
      out[2] = 0;
      out[3] = 0;
    }
    return;
  }
  writeBe32(out, readBe32(msgData) << (is29Bit ? 3 : 5));
}

uint32_t decode(const uint8_t* frameId, bool is29Bit, uint8_t board) {
  if (plainLayout(board)) {
    return static_cast<uint32_t>(frameId[3]) << 24 | static_cast<uint32_t>(frameId[2]) << 16 |
           static_cast<uint32_t>(frameId[1]) << 8 | frameId[0];
  }
  if (is29Bit) return readBe32(frameId) >> 3;
  // An 11-bit identifier shifted by 5 fits in the low 16 bits, so the first two bytes are ignored:
  // FD 00 gives 0xFD00 >> 5 = 0x7E8.
  return (static_cast<uint32_t>(frameId[2]) << 8 | frameId[3]) >> 5;
}

}  // namespace canid
