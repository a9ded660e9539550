#include "j1850/j1850_wire.h"

#include <cmath>

namespace boxsim::j1850 {

uint8_t crc(std::span<const uint8_t> bytes) {
  uint8_t c = 0xFF;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x1D : c << 1);
  }
  return static_cast<uint8_t>(~c);
}

std::vector<uint8_t> withCrc(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  v.push_back(crc(bytes));
  return v;
}

bool crcOk(std::span<const uint8_t> f) {
  return f.size() >= 2 && crc(f.first(f.size() - 1)) == f.back();
}

uint32_t frameTimeUs(Bus bus, size_t n, double bitRate, bool ifr) {
  if (bitRate <= 0) return 0;
  // Start of frame and end of frame in bit times of the nominal rate: VPW
  // SOF 200 us and EOF 280 us at 10.4 kbit/s; PWM SOF 48 us, EOF 72 us at
  // 41.6 kbit/s. They shrink with a faster rate like the bits do.
  const double sofEofBits = bus == Bus::Vpw ? 5.0 : 5.0;
  double bits = 8.0 * static_cast<double>(n) + sofEofBits;
  if (bus == Bus::Pwm && ifr) bits += 8.0 + 3.0;  // one IFR byte and its EOD
  return static_cast<uint32_t>(std::lround(bits * 1e6 / bitRate));
}

}  // namespace boxsim::j1850
