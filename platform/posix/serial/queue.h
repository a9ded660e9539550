// The input queue of a Port: bytes the reader thread took from the device,
// waiting to be read. Threads that wait for bytes register a per-thread event
// that every change sets, so they can wait for bytes and a cancel event at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace plat::serial::detail {

class InputQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Reader thread: waits until there is room (returns it) or the queue is
  // closed (returns 0).
  size_t waitForRoom();
  void push(const uint8_t* data, size_t n);
  // Ends the queue: waiters wake, later reads see `why` once it is empty.
  void close(std::string why);
  // Starts a new life (at open).
  void reset(size_t capacity);
  void setCapacity(size_t capacity);

  // Takes up to n bytes; *lastArrival gets the time of the newest byte.
  size_t take(uint8_t* buf, size_t n, Clock::time_point* lastArrival);
  void clear();
  size_t size() const;
  uint64_t arrivals() const;  // count of pushes, for "a byte came in" edges
  bool closed(std::string* why) const;

  // A waiter's event (one per thread). Register it before looking at the
  // queue, so no change between the look and the wait is missed; wait on
  // it; unregister after.
  static Event& threadEvent();
  void addWaiter(Event* e);
  void removeWaiter(Event* e);

 private:
  void wakeLocked();
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<uint8_t> bytes_;
  size_t capacity_ = 65536;
  uint64_t arrivals_ = 0;
  Clock::time_point lastArrival_{};
  bool closed_ = true;
  std::string why_ = "the port is not open";
  std::vector<Event*> waiters_;
};

}  // namespace plat::serial::detail
