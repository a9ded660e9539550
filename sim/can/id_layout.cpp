/*
 * Writes and reads a CAN identifier as four bytes, little endian for the listed boards and as a
 * shifted big-endian register value for the others.
 */
#include "can/id_layout.h"

#include <array>
#include <cstdint>

namespace boxsim::can {

namespace {
constexpr std::array<uint8_t, 10> kPlainBoards{29, 30, 31, 32, 33, 37, 41, 42, 43, 44};
constexpr uint32_t kStdMask = 0x7FF;
constexpr uint32_t kExtMask = 0x1FFFFFFF;
}  // namespace

IdLayout layoutForBoard(uint8_t boardNumber) {
  for (uint8_t b : kPlainBoards)
    if (b == boardNumber) return IdLayout::Plain;
  return IdLayout::Controller;
}

void putId(std::vector<uint8_t>& out, uint32_t id, bool extended, IdLayout layout) {
  id &= extended ? kExtMask : kStdMask;
  if (layout == IdLayout::Plain) {
    putLe32(out, id);
    return;
  }
  // The 11-bit identifier 0x7E8 becomes 0xFD00, sent as 00 00 FD 00.
  const uint32_t reg = extended ? id << 3 : id << 5;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(reg >> (8 * i)));
}

uint32_t getId(std::span<const uint8_t> p, bool extended, IdLayout layout) {
  if (layout == IdLayout::Plain) return getLe32(p) & (extended ? kExtMask : kStdMask);
  if (extended)
    return ((uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]) >> 3) & kExtMask;
  // An 11-bit identifier lies in the last two bytes; the first two are ignored.
  return ((uint32_t{p[2]} << 8 | p[3]) >> 5) & kStdMask;
}

}  // namespace boxsim::can
