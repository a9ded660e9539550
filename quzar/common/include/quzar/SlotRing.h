// A ring of N object slots of 256 bytes with one producer and one consumer
// (the transmit ring, the USB receive ring). One slot always stays free, so
// N - 1 objects fit. An index advances only after its slot has been copied;
// both indices are atomic, so producer and consumer may run on different
// threads without a lock. Nothing allocates per object; put/take copy
// exactly the object's length byte worth of bytes.
//
// Several producers or several consumers need a lock of the caller's;
// clear() is a consumer operation and must not race with a put().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "quzar/Object.h"

namespace qz {

template <uint32_t N>
class SlotRing {
  static_assert(N >= 2);

 public:
  static constexpr uint32_t kCapacity = N - 1;

  // Producer: copies the object (object[0] bytes). false when full.
  bool put(const uint8_t* object) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    const uint32_t next = w + 1 == N ? 0 : w + 1;
    if (next == read_.load(std::memory_order_acquire)) return false;
    std::memcpy(slots_[w].data(), object, object[0]);
    write_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest object, or nullptr when empty. Stays in place
  // until pop().
  const uint8_t* front() const {
    const uint32_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    return slots_[r].data();
  }
  void pop() {
    const uint32_t r = read_.load(std::memory_order_relaxed);
    read_.store(r + 1 == N ? 0 : r + 1, std::memory_order_release);
  }
  // Consumer: copies the oldest object into out (>= 256 bytes) and frees its
  // slot. false when empty (out untouched).
  bool take(uint8_t* out) {
    const uint8_t* f = front();
    if (f == nullptr) return false;
    std::memcpy(out, f, f[0]);
    pop();
    return true;
  }

  bool empty() const { return front() == nullptr; }
  bool full() const {
    const uint32_t w = write_.load(std::memory_order_acquire);
    return (w + 1 == N ? 0 : w + 1) == read_.load(std::memory_order_acquire);
  }
  uint32_t size() const {
    const uint32_t w = write_.load(std::memory_order_acquire);
    const uint32_t r = read_.load(std::memory_order_acquire);
    return w >= r ? w - r : N - r + w;
  }
  // Consumer side, with the producer idle: drops everything.
  void clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::array<Slot, N> slots_{};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint32_t> write_{0};
};

}  // namespace qz
