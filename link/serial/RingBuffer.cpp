/*
 * Keeps the bytes in a vector used as a circle, from read_ up to write_, both wrapped modulo its
 * size. The public methods take lock_ once and leave the arithmetic to the private helpers, which
 * expect it held and must not take it again, as std::mutex is not recursive. The event is set
 * after the lock is released, so a woken reader does not run into it.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>

namespace linkserial {

void CRingBuffer::SetBufferSize(size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  data_.clear();
  data_.shrink_to_fit();
  read_ = write_ = 0;
  data_.resize(size);
}

size_t CRingBuffer::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_.size();
}

size_t CRingBuffer::countLocked() const {
  if (data_.empty()) return 0;
  // Adding the size first keeps the unsigned difference from wrapping: size 8, read_ 6 and write_
  // 2 give (2 + 8 - 6) % 8 = 4.
  return (write_ + data_.size() - read_) % data_.size();
}

size_t CRingBuffer::freeLocked() const { return data_.empty() ? 0 : data_.size() - 1 - countLocked(); }

uint8_t CRingBuffer::at(size_t offset) const { return data_[(read_ + offset) % data_.size()]; }

size_t CRingBuffer::writeLocked(const uint8_t* data, size_t n) {
  n = std::min(n, freeLocked());
  size_t done = 0;
  while (done < n) {
    // A copy stops at the end of the storage: size 8, write_ 6 and n 4 take two passes of 2 bytes.
    const size_t chunk = std::min(n - done, data_.size() - write_);
    std::memcpy(&data_[write_], data + done, chunk);
    write_ = (write_ + chunk) % data_.size();
    done += chunk;
  }
  return n;
}

size_t CRingBuffer::Write(const uint8_t* data, size_t n, bool signal) {
  size_t written;
  {
    std::lock_guard<std::mutex> guard(lock_);
    written = writeLocked(data, n);
  }
  if (written > 0 && signal) event_.set();
  return written;
}

bool CRingBuffer::WriteAll(const uint8_t* data, size_t n, bool signal) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (freeLocked() < n) return false;
    writeLocked(data, n);
  }
  if (n > 0 && signal) event_.set();
  return true;
}

size_t CRingBuffer::Read(uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  n = std::min(n, countLocked());
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min(n - done, data_.size() - read_);
    std::memcpy(out + done, &data_[read_], chunk);
    read_ = (read_ + chunk) % data_.size();
    done += chunk;
  }
  return n;
}

long CRingBuffer::TakeFrame(uint8_t* out, size_t capacity) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t count = countLocked();
  if (count < 4) return 0;
  // Bytes 0x02 0x01 give 258, so a frame of 264 bytes.
  const size_t length = static_cast<size_t>(at(2)) | (static_cast<size_t>(at(3)) << 8);
  const size_t frame = length + 6;
  // Tested before completeness, so four bytes are enough to report an oversized frame.
  if (frame > capacity) return -static_cast<long>(frame);
  if (count < frame) return 0;
  for (size_t i = 0; i < frame; ++i) out[i] = at(i);
  read_ = (read_ + frame) % data_.size();
  return static_cast<long>(frame);
}

size_t CRingBuffer::Discard(size_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  n = std::min(n, countLocked());
  // Without storage n is 0, which keeps the modulo from dividing by zero.
  if (n > 0) read_ = (read_ + n) % data_.size();
  return n;
}

size_t CRingBuffer::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return countLocked();
}

size_t CRingBuffer::Free() const {
  std::lock_guard<std::mutex> guard(lock_);
  return freeLocked();
}

void CRingBuffer::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  read_ = write_ = 0;
}

}  // namespace linkserial
