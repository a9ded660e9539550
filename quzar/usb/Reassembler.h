// Cuts the byte stream of the bulk-in pipe into objects. Each object begins
// with its length byte; an object of odd length is followed by one pad byte.
// An object that arrives in several reads is kept until it is whole; bytes
// behind an object stay for the next cut without a new read. A length of 2 or
// less cannot be an object: the buffered bytes are dropped (the stream is
// lost until the next read starts an object). Not thread-safe (the receive
// thread owns it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quzar/Object.h"

namespace qzusb {

class Reassembler {
 public:
  static constexpr size_t kSize = 4096;

  // Where the next read goes, and how much fits.
  uint8_t* space() { return buf_.data() + count_; }
  size_t room() const { return kSize - count_; }
  void commit(size_t n) { count_ += n; }
  size_t pending() const { return count_; }
  void clear() { count_ = 0; }

  enum class Cut {
    Object,     // *out holds the next object (out[0] bytes)
    Incomplete, // more bytes needed (or none buffered)
    Dropped,    // a length of 0..2: the buffer was dropped; *badLength says which
  };
  Cut next(qz::Slot* out, uint8_t* badLength = nullptr);

 private:
  std::array<uint8_t, kSize> buf_{};
  size_t count_ = 0;
};

}  // namespace qzusb
