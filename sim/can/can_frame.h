// One classic CAN frame on the simulated bus, and the time it takes there.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace boxsim::can {

struct CanFrame {
  uint32_t id = 0;        // 11 or 29 bits
  bool extended = false;  // 29-bit identifier
  uint8_t len = 0;        // 0..8
  std::array<uint8_t, 8> data{};
  bool highVoltage = false;  // single-wire CAN: sent as a high-voltage wake-up

  std::span<const uint8_t> bytes() const { return {data.data(), len}; }
  static CanFrame make(uint32_t id, bool extended, std::span<const uint8_t> bytes) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.len = static_cast<uint8_t>(bytes.size() > 8 ? 8 : bytes.size());
    for (uint8_t i = 0; i < f.len; ++i) f.data[i] = bytes[i];
    return f;
  }
};

// Bits a data frame occupies on the wire, interframe space included. The
// fixed fields are 47 bits (11-bit identifier) or 67 (29-bit); stuffing is
// approximated as one bit per five stuffable bits, so an 11-bit frame with
// eight bytes takes 130 bits.
inline uint32_t frameBits(const CanFrame& f) {
  const uint32_t fixed = f.extended ? 67 : 47;
  const uint32_t stuffable = (f.extended ? 54 : 34) + 8u * f.len;
  return fixed + 8u * f.len + (stuffable - 1) / 5;
}

}  // namespace boxsim::can
