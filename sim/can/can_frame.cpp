#include "can/can_frame.h"

namespace boxsim::can {

namespace {

// The part of a frame that is bit-stuffed (start of frame to the end of the
// CRC): a sender inserts a bit of the opposite level after five equal bits,
// and the inserted bit counts towards the next run. The CRC-15 (polynomial
// 0x4599) is computed over the unstuffed bits before the CRC field.
class StuffedField {
 public:
  void put(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      const bool bit = ((value >> i) & 1u) != 0;
      const bool feedback = bit != (((crc_ >> 14) & 1u) != 0);
      crc_ = static_cast<uint16_t>((crc_ << 1) & 0x7FFF);
      if (feedback) crc_ ^= 0x4599;
      emit(bit);
    }
  }
  void putCrc() {
    const uint16_t crc = crc_;
    for (int i = 14; i >= 0; --i) emit(((crc >> i) & 1u) != 0);
  }
  uint32_t bits() const { return bits_; }

 private:
  void emit(bool bit) {
    ++bits_;
    if (run_ > 0 && bit == last_) {
      if (++run_ < 5) return;
      ++bits_;  // the stuff bit, of the other level, starts the next run
      last_ = !bit;
      run_ = 1;
      return;
    }
    last_ = bit;
    run_ = 1;
  }

  uint16_t crc_ = 0;
  uint32_t bits_ = 0;
  bool last_ = false;
  int run_ = 0;
};

// CRC delimiter, ACK slot, ACK delimiter, end of frame (7), intermission (3).
constexpr uint32_t kUnstuffedTail = 3 + 7 + 3;

}  // namespace

uint32_t frameBits(const CanFrame& f) {
  const uint8_t len = f.len > 8 ? 8 : f.len;
  StuffedField s;
  s.put(0, 1);  // start of frame
  if (f.extended) {
    s.put((f.id >> 18) & 0x7FF, 11);  // base identifier
    s.put(0b11, 2);                   // SRR, IDE (recessive)
    s.put(f.id & 0x3FFFF, 18);        // identifier extension
    s.put(0b000, 3);                  // RTR (data frame), r1, r0
  } else {
    s.put(f.id & 0x7FF, 11);
    s.put(0b000, 3);  // RTR (data frame), IDE, r0
  }
  s.put(len, 4);
  for (uint8_t i = 0; i < len; ++i) s.put(f.data[i], 8);
  s.putCrc();
  return s.bits() + kUnstuffedTail;
}

}  // namespace boxsim::can
