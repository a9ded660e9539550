// The answer queue: objects the library makes itself (confirmations of the
// driver group, general error indications). 50 slots, one always free.
// Two writers (the client's thread and a receive thread) and one reader, all
// under one lock. put() waits while the queue is full, but only up to its
// bound: then it drops the object and reports it, so a client that stops
// reading never hangs the library. Each stored object signals the client's
// event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "quzar/ClientEvent.h"
#include "quzar/Object.h"

namespace qz {

class AnswerQueue {
 public:
  static constexpr uint32_t kSlots = 50;
  static constexpr uint32_t kCapacity = kSlots - 1;
  static constexpr uint32_t kDefaultWaitMs = 500;

  explicit AnswerQueue(const ClientEvent& event) : event_(event) {}

  // Copies the object (object[0] bytes) and signals the event. Blocks up to
  // waitMs while full; false when the object was dropped.
  bool put(const uint8_t* object, uint32_t waitMs = kDefaultWaitMs);
  // Copies the oldest object into out (>= 256 bytes). false when empty.
  bool take(uint8_t* out);
  uint32_t size() const;
  void clear();

 private:
  const ClientEvent& event_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  Slot slots_[kSlots]{};
  uint32_t read_ = 0;
  uint32_t write_ = 0;
};

}  // namespace qz
