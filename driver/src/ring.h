// Byte ring of fixed size. Writes are all-or-nothing; reads take up to the
// requested count. Not thread-safe: the owner holds the ring's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkv {

class ByteRing {
 public:
  explicit ByteRing(size_t size) : buf_(size) {}

  // Appends all n bytes, or nothing when they do not fit; returns which.
  bool write(const uint8_t* data, size_t n);
  // Appends the pieces as one unit (all or nothing).
  bool write2(const uint8_t* a, size_t na, const uint8_t* b, size_t nb);
  // Takes up to n bytes into out; returns the count. *remains tells whether
  // data is left behind.
  size_t read(uint8_t* out, size_t n, bool* remains);

  size_t size() const { return buf_.size(); }
  size_t used() const { return full_ ? buf_.size() : (wr_ + buf_.size() - rd_) % buf_.size(); }
  size_t freeSpace() const { return buf_.size() - used(); }

 private:
  void put(const uint8_t* data, size_t n);
  std::vector<uint8_t> buf_;
  size_t rd_ = 0;
  size_t wr_ = 0;
  bool full_ = false;  // tells a full ring from an empty one when rd_ == wr_
};

}  // namespace tkv
