// CRingBuffer: a byte ring with its own lock and an auto-reset event, the
// buffers between the exports and the three threads of a serial connection.
//
// A ring of size S holds at most S - 1 bytes, so a full ring is never taken
// for an empty one. Every member may be called from any thread; none blocks
// longer than a copy. SetBufferSize may throw std::bad_alloc (the ring is
// then left without storage: it holds nothing and accepts nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync.h"

namespace linkserial {

class CRingBuffer {
 public:
  CRingBuffer() = default;
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Replaces the storage by size bytes and empties the ring.
  void SetBufferSize(size_t size);
  size_t size() const;

  // Writes as much as fits; signals the event when anything was written and
  // signal is true. Returns the bytes written.
  size_t Write(const uint8_t* data, size_t n, bool signal);
  // Writes all n bytes or nothing (false).
  bool WriteAll(const uint8_t* data, size_t n, bool signal);
  // Takes up to n bytes; returns the count.
  size_t Read(uint8_t* out, size_t n);
  // Takes one complete command frame (16-bit little-endian length at offset
  // 2, frame = length + 6 bytes) into out when it is all there and fits
  // capacity; returns its length, or 0 with everything left in place. A
  // frame longer than capacity is returned as its negative length (-len)
  // without taking it, so the caller can discard it with Discard().
  long TakeFrame(uint8_t* out, size_t capacity);
  // Drops up to n bytes from the front; returns the count.
  size_t Discard(size_t n);
  size_t Count() const;
  size_t Free() const;
  void Clear();

  plat::Event& event() { return event_; }

 private:
  size_t countLocked() const;
  size_t freeLocked() const;
  size_t writeLocked(const uint8_t* data, size_t n);
  uint8_t at(size_t offset) const;  // offset from the read position, locked

  mutable std::mutex lock_;
  std::vector<uint8_t> data_;
  size_t read_ = 0;
  size_t write_ = 0;
  plat::Event event_{plat::Reset::Auto};
};

}  // namespace linkserial
