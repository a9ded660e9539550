// CMailBox: one slot for the latest answer of a channel command.
//
// Contract: thread-safe; the lock is held only while copying. post() never
// blocks, overwrites an answer nobody fetched yet and signals event(). The
// event is auto-reset and is set exactly while an answer waits (fetch and
// reset clear it), so a waiter never wakes for an answer already taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync.h"

class CMailBox {
 public:
  static constexpr uint32_t kChannelCapacity = 32768;

  explicit CMailBox(uint32_t capacity = kChannelCapacity);
  CMailBox(const CMailBox&) = delete;
  CMailBox& operator=(const CMailBox&) = delete;

  // Stores min(n, capacity) bytes as the waiting answer and signals the event.
  void post(const void* src, uint32_t n);
  // Returns 0 when no answer waits; otherwise copies min(n, posted size) bytes,
  // empties the slot and returns the count.
  uint32_t fetch(void* dst, uint32_t n);
  void reset();  // empties the slot and clears the event
  bool full() const;
  uint32_t capacity() const { return static_cast<uint32_t>(data_.size()); }
  plat::Event& event() { return event_; }

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> data_;
  uint32_t size_ = 0;
  bool full_ = false;
  plat::Event event_{plat::Reset::Auto};
};
