/*
 * Cuts from the front of the buffer and moves the rest down, so buf_[0] is a length byte whenever
 * count_ is above zero.
 */
#include "Reassembler.h"

#include <cstring>

namespace qzusb {

Reassembler::Cut Reassembler::next(qz::Slot* out, uint8_t* badLength) {
  if (count_ == 0) return Cut::Incomplete;
  const uint8_t length = buf_[0];
  if (length <= 2) {
    if (badLength) *badLength = length;
    count_ = 0;
    return Cut::Dropped;
  }
  // Length 5 takes 6 bytes, length 6 also 6.
  const size_t counted = length + (length & 1u);
  if (count_ < counted) return Cut::Incomplete;
  std::memcpy(out->data(), buf_.data(), length);
  std::memmove(buf_.data(), buf_.data() + counted, count_ - counted);
  count_ -= counted;
  return Cut::Object;
}

}  // namespace qzusb
