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

// Bits a data frame occupies on the wire, interframe space included: start
// of frame to the end of the CRC with the stuff bits this frame's header,
// data and CRC-15 need, then CRC delimiter, ACK slot and delimiter, end of
// frame and intermission (13 bits, never stuffed). An 11-bit frame takes 47
// bits plus its data bits plus its stuff bits (111 to at most 135 with eight bytes).
uint32_t frameBits(const CanFrame& f);

}  // namespace boxsim::can
