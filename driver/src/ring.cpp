/*
 * Copies bytes in and out of a fixed buffer, splitting a copy in two where it meets the buffer's
 * end. put() does not check for room, so write2() compares the summed length with freeSpace()
 * before storing the first piece.
 */
#include "ring.h"

#include <algorithm>
#include <cstring>

namespace tkv {

void ByteRing::put(const uint8_t* data, size_t n) {
  if (n == 0) return;
  size_t first = std::min(n, buf_.size() - wr_);
  std::memcpy(buf_.data() + wr_, data, first);
  std::memcpy(buf_.data(), data + first, n - first);
  wr_ = (wr_ + n) % buf_.size();
  // n is above 0 here, so wr_ meeting rd_ means full, not empty.
  full_ = (wr_ == rd_);
}

bool ByteRing::write(const uint8_t* data, size_t n) { return write2(data, n, nullptr, 0); }

bool ByteRing::write2(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  if (na + nb > freeSpace()) return false;
  put(a, na);
  put(b, nb);
  return true;
}

size_t ByteRing::read(uint8_t* out, size_t n, bool* remains) {
  size_t take = std::min(n, used());
  size_t first = std::min(take, buf_.size() - rd_);
  if (take > 0) {
    std::memcpy(out, buf_.data() + rd_, first);
    std::memcpy(out + first, buf_.data(), take - first);
    rd_ = (rd_ + take) % buf_.size();
    full_ = false;
  }
  if (remains) *remains = used() > 0;
  return take;
}

}  // namespace tkv
