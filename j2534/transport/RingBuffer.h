// CRingBuffer: a byte ring shared by one writer thread and reader threads.
//
// Contract: every operation is thread-safe and never blocks longer than one
// copy (the lock is held only while copying). The ring keeps an explicit byte
// count, so a ring filled to the last byte is full, never mistaken for empty.
// Buffers passed in stay the caller's.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class CRingBuffer {
 public:
  explicit CRingBuffer(uint32_t capacity = 0);
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Copies min(n, freeSpace()) bytes at the write position; returns the count.
  uint32_t write(const void* src, uint32_t n);
  // Copies all n bytes or nothing; false (ring unchanged) when they do not fit.
  // Used for receive entries and answer records so that the ring only ever
  // holds whole entries.
  bool writeWhole(const void* src, uint32_t n);
  // Copies min(n, count()) bytes from the read position; returns the count.
  uint32_t read(void* dst, uint32_t n);

  uint32_t count() const;
  uint32_t freeSpace() const;
  uint32_t capacity() const;
  void clear();
  void resize(uint32_t n);  // new array of n bytes; the ring is empty after it

 private:
  void copyIn(const uint8_t* src, uint32_t n);  // lock held, n <= free

  mutable std::mutex lock_;
  std::vector<uint8_t> data_;
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
  uint32_t count_ = 0;
};
