// A fixed-capacity byte ring for received bytes. Not locked: the owner
// guards it. write() takes what fits and returns the count; read() gives up
// to n bytes in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace linknet {

class RxRing {
 public:
  explicit RxRing(size_t capacity) : data_(capacity) {}

  size_t count() const { return count_; }
  size_t space() const { return data_.size() - count_; }

  size_t write(const uint8_t* src, size_t n) {
    n = std::min(n, space());
    for (size_t done = 0; done < n;) {
      const size_t at = (head_ + count_) % data_.size();
      const size_t chunk = std::min(n - done, data_.size() - at);
      std::memcpy(&data_[at], src + done, chunk);
      done += chunk;
      count_ += chunk;
    }
    return n;
  }

  size_t read(uint8_t* dst, size_t n) {
    n = std::min(n, count_);
    for (size_t done = 0; done < n;) {
      const size_t chunk = std::min(n - done, data_.size() - head_);
      std::memcpy(dst + done, &data_[head_], chunk);
      done += chunk;
      head_ = (head_ + chunk) % data_.size();
      count_ -= chunk;
    }
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace linknet
