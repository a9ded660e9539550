// Input queue of a Port (see queue.h).
#include "posix/serial/queue.h"

#include <algorithm>

namespace plat::serial::detail {

// Keeps received bytes in a deque under one mutex, between a thread that pushes and the threads
// that take. The pusher sleeps on a condition variable until there is room; takers are woken
// through their registered events. Closing wakes both sides but leaves the bytes to be taken, and
// a reset is needed before the pusher gets room again.
size_t InputQueue::waitForRoom() {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return closed_ || bytes_.size() < capacity_; });
  return closed_ ? 0 : capacity_ - bytes_.size();
}

void InputQueue::push(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Capacity is not checked here; the caller must stay within what waitForRoom() returned.
  bytes_.insert(bytes_.end(), data, data + n);
  ++arrivals_;
  lastArrival_ = Clock::now();
  wakeLocked();
}

void InputQueue::close(std::string why) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first reason wins, so a lost device is not renamed by the close that follows.
  if (!closed_) {
    closed_ = true;
    why_ = std::move(why);
  }
  room_.notify_all();
  wakeLocked();
}

void InputQueue::reset(size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_.clear();
  // A capacity of 0 would leave the pusher waiting for good.
  capacity_ = std::max<size_t>(capacity, 1);
  arrivals_ = 0;
  closed_ = false;
  why_.clear();
}

void InputQueue::setCapacity(size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = std::max<size_t>(capacity, 1);
  room_.notify_all();
}

size_t InputQueue::take(uint8_t* buf, size_t n, Clock::time_point* lastArrival) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t k = std::min(n, bytes_.size());
  std::copy_n(bytes_.begin(), k, buf);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(k));
  if (lastArrival != nullptr) *lastArrival = lastArrival_;
  if (k > 0) room_.notify_all();
  return k;
}

void InputQueue::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_.clear();
  room_.notify_all();
}

size_t InputQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_.size();
}

uint64_t InputQueue::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

bool InputQueue::closed(std::string* why) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ && why != nullptr) *why = why_;
  return closed_;
}

Event& InputQueue::threadEvent() {
  thread_local Event event(Reset::Auto);
  return event;
}

void InputQueue::addWaiter(Event* e) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(e);
}

void InputQueue::removeWaiter(Event* e) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), e);
  if (it != waiters_.end()) waiters_.erase(it);
}

void InputQueue::wakeLocked() {
  // Needs mu_ held, so no waiter can unregister while its event is being set.
  for (Event* e : waiters_) e->set();
}

}  // namespace plat::serial::detail
