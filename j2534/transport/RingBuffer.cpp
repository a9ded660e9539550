/*
 * Moves bytes through a circular array whose positions and count change under one mutex. Both
 * write calls check the free space before copyIn(), and both read calls check the count before
 * copyOut(). waitForData() sleeps until copyIn() or interruptWaits() signals it, but reserves
 * nothing, so another reader may take the bytes first.
 */
#include "transport/RingBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

CRingBuffer::CRingBuffer(uint32_t capacity) : data_(capacity) {}

void CRingBuffer::copyIn(const uint8_t* src, uint32_t n) {
  const uint32_t cap = static_cast<uint32_t>(data_.size());
  // With capacity 10, writePos_ 8 and n 5, first is 2: two bytes fill the end, three go to the
  // start and writePos_ becomes 3.
  const uint32_t first = std::min(n, cap - writePos_);
  std::memcpy(data_.data() + writePos_, src, first);
  std::memcpy(data_.data(), src + first, n - first);
  // Callers skip n == 0, so a ring of capacity 0 never reaches this modulo.
  writePos_ = (writePos_ + n) % cap;
  count_ += n;
  // Only a waiting reader needs a wake-up; all of them are woken so that a
  // reader that loses the race for this entry cannot leave another asleep.
  if (waiters_ > 0) dataArrived_.notify_all();
}

uint32_t CRingBuffer::write(const void* src, uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t take = std::min(n, static_cast<uint32_t>(data_.size()) - count_);
  if (take > 0) copyIn(static_cast<const uint8_t*>(src), take);
  return take;
}

bool CRingBuffer::writeWhole(const void* src, uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  // Comparing with the free space avoids the overflow that count_ + n could have.
  if (n > static_cast<uint32_t>(data_.size()) - count_) return false;
  if (n > 0) copyIn(static_cast<const uint8_t*>(src), n);
  return true;
}

void CRingBuffer::copyOut(uint8_t* dst, uint32_t n) {
  const uint32_t cap = static_cast<uint32_t>(data_.size());
  const uint32_t first = std::min(n, cap - readPos_);
  std::memcpy(dst, data_.data() + readPos_, first);
  std::memcpy(dst + first, data_.data(), n - first);
  readPos_ = (readPos_ + n) % cap;
  count_ -= n;
}

uint32_t CRingBuffer::read(void* dst, uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t take = std::min(n, count_);
  if (take > 0) copyOut(static_cast<uint8_t*>(dst), take);
  return take;
}

CRingBuffer::Entry CRingBuffer::readEntry(void* header, uint32_t headerSize,
                                          uint32_t (*dataSize)(const uint8_t* header), void* data,
                                          uint32_t maxData) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return Entry::Empty;
  auto* head = static_cast<uint8_t*>(header);
  if (count_ < headerSize) {
    readPos_ = writePos_ = count_ = 0;
    return Entry::Corrupt;
  }
  copyOut(head, headerSize);
  const uint32_t size = dataSize(head);
  // The header is already out of count_, so size is compared with the bytes behind it alone.
  if (size > maxData || size > count_) {
    readPos_ = writePos_ = count_ = 0;
    return Entry::Corrupt;
  }
  if (size > 0) copyOut(static_cast<uint8_t*>(data), size);
  return Entry::Taken;
}

bool CRingBuffer::waitForData(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  if (count_ > 0) return true;
  if (timeoutMs == 0 || interrupted_) return false;
  // Counted before wait_for() releases the lock, so a write during the sleep sees a waiter and
  // notifies.
  ++waiters_;
  dataArrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                        [&] { return count_ > 0 || interrupted_; });
  --waiters_;
  return count_ > 0;
}

void CRingBuffer::interruptWaits() {
  {
    // Holding the lock keeps the flag from changing between a reader's check and its sleep, which
    // would lose the wake-up.
    std::lock_guard<std::mutex> guard(lock_);
    interrupted_ = true;
  }
  dataArrived_.notify_all();
}

uint32_t CRingBuffer::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

uint32_t CRingBuffer::freeSpace() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(data_.size()) - count_;
}

uint32_t CRingBuffer::capacity() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(data_.size());
}

void CRingBuffer::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  readPos_ = writePos_ = count_ = 0;
}

void CRingBuffer::resize(uint32_t n) {
  std::vector<uint8_t> fresh(n);  // allocate outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  // The old array leaves in fresh, which is destroyed after guard, so it is freed outside the lock
  // too.
  data_.swap(fresh);
  readPos_ = writePos_ = count_ = 0;
}
