/*
 * Lays a command out as one contiguous frame ready for the link.
 */
#include "transport/CommandFrame.h"

#include <cstring>

std::vector<uint8_t> buildFrame(uint8_t handle, uint8_t code, const uint8_t* payload, uint16_t n) {
  std::vector<uint8_t> f(n + frame::kOverhead);
  f[0] = frame::kStart;
  f[1] = handle;
  f[2] = static_cast<uint8_t>(n & 0xFF);
  f[3] = static_cast<uint8_t>(n >> 8);
  f[4] = code;
  // With a null payload and n above 0 those bytes stay zero, as the vector starts zeroed.
  if (n > 0 && payload != nullptr) std::memcpy(f.data() + frame::kHeaderSize, payload, n);
  f[frame::kHeaderSize + n] = frame::kEnd;
  return f;
}
