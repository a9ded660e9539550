// Threads with an exit event and a bounded stop.
//
// A Thread runs body(exitEvent) on a new thread. stop(timeoutMs) signals the
// exit event and joins when the body returns within the time-out; otherwise the
// thread is detached and left to finish on its own (its body must not touch
// objects that the owner destroys after a failed stop) and stop returns false.
// The destructor calls stop(kDefaultStopMs) when still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/sync.h"

namespace plat {

enum class Priority { Normal, AboveNormal, Highest, TimeCritical };

class Thread {
 public:
  static constexpr uint32_t kDefaultStopMs = 2000;

  Thread() = default;
  // Starts the thread at once. Throws std::system_error when it cannot start.
  explicit Thread(std::function<void(Event& exitEvent)> body);
  ~Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;

  bool running() const;
  // Signals the exit event, waits up to timeoutMs for the body to return.
  // Returns true when the thread has ended (or never ran).
  bool stop(uint32_t timeoutMs);
  Event& exitEvent();
  void setPriority(Priority p);  // best effort
  uint32_t id() const;           // system thread id, 0 when not running

 private:
  struct State;
  std::shared_ptr<State> state_;
};

uint32_t currentThreadId();
// Names the calling thread for tools that list threads (at most 15
// characters are kept); best effort. The library's own threads start with
// "qv-", so that a benchmark can tell their CPU time from the caller's.
void setCurrentThreadName(const char* name);

}  // namespace plat
