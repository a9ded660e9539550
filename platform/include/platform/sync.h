// Events, locks and waits: the replacement for Windows events and
// WaitForSingleObject / WaitForMultipleObjects.
//
// An event is backed by a kernel object whose handle is a plain 32-bit value
// (an eventfd on Linux), so a handle can cross a shared-library boundary the
// way a Windows HANDLE does (a link library's GetEvent, a driver's registered
// data event). The handle stays valid as long as the owning Event lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

namespace plat {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // wait without time-out

enum class Reset { Auto, Manual };

// Result of a wait on one or several events.
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

class Event {
 public:
  // Creates a new event. Throws std::system_error when the system has no
  // handle left.
  explicit Event(Reset mode, bool initiallySet = false);
  // Borrows an event owned elsewhere (for example a link library's data
  // event); the borrowed handle is not closed by this object.
  static Event borrow(uint32_t handle, Reset mode);
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();    // never blocks
  void reset();  // never blocks
  // Waits until the event is set or timeoutMs passes (kInfinite: no limit).
  // An auto-reset event is consumed by a successful wait. Returns true when
  // the event was set.
  bool wait(uint32_t timeoutMs);
  bool isSet() const;  // peek; does not consume

  uint32_t handle() const { return fd_ < 0 ? 0u : static_cast<uint32_t>(fd_); }
  Reset mode() const { return mode_; }

 private:
  Event(int fd, Reset mode, bool owned) : fd_(fd), mode_(mode), owned_(owned) {}
  bool tryConsume();
  int fd_ = -1;
  Reset mode_ = Reset::Auto;
  bool owned_ = true;
  friend int waitAny(std::span<Event* const>, uint32_t);
};

// Waits until any of the events is set; returns the index of the lowest
// signalled one (consuming it when auto-reset), kWaitTimeout after timeoutMs,
// or kWaitFailed on a system error (a closed handle, for example).
int waitAny(std::span<Event* const> events, uint32_t timeoutMs);
inline int waitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  return waitAny(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

// Critical section: a recursive mutex, as Windows critical sections are.
using CriticalSection = std::recursive_mutex;
using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace plat
