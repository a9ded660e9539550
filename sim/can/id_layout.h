// CAN identifiers inside firmware frames. Boards 29-33, 37 and 41-44 carry an
// identifier as a 32-bit little-endian number ("plain"); every other board as
// the big-endian image of its controller register: the identifier shifted
// left by 3 (29-bit) or 5 (11-bit) bits ("controller").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace boxsim::can {

enum class IdLayout { Plain, Controller };

IdLayout layoutForBoard(uint8_t boardNumber);
void putId(std::vector<uint8_t>& out, uint32_t id, bool extended, IdLayout layout);
// p holds at least 4 bytes.
uint32_t getId(std::span<const uint8_t> p, bool extended, IdLayout layout);

inline uint32_t getLe32(std::span<const uint8_t> p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace boxsim::can
