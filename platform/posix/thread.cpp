// Threads with an exit event. The running thread holds a reference to the
// shared State, so a thread detached after a failed stop keeps its exit event
// and bookkeeping alive until its body returns.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace plat {

struct Thread::State {
  Event exitEvent{Reset::Manual};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool done = false;
  std::atomic<uint32_t> tid{0};
};

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void setCurrentThreadName(const char* name) {
  char cut[16] = {};  // the system keeps 15 characters
  std::snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
  ::pthread_setname_np(::pthread_self(), cut);
}

Thread::Thread(std::function<void(Event& exitEvent)> body) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  state_->thread = std::thread([state, body = std::move(body)]() {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->tid.store(currentThreadId());
      state->started = true;
      state->finished.notify_all();
    }
    try {
      body(state->exitEvent);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread %u: uncaught exception: %s\n", state->tid.load(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread %u: uncaught exception\n", state->tid.load());
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  });
  // Wait until the thread has its id, so id() and setPriority() work at once.
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->finished.wait(lock, [&] { return state_->started; });
}

Thread::~Thread() {
  if (state_) stop(kDefaultStopMs);
}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (state_) stop(kDefaultStopMs);
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Thread::running() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->done;
}

bool Thread::stop(uint32_t timeoutMs) {
  if (!state_) return true;
  std::shared_ptr<State> state = std::move(state_);
  state->exitEvent.set();

  if (state->tid.load() == currentThreadId()) {
    // Stopped from its own body: it cannot join itself; it ends when the
    // body returns.
    state->thread.detach();
    return false;
  }

  bool done;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto isDone = [&] { return state->done; };
    if (timeoutMs == kInfinite) {
      state->finished.wait(lock, isDone);
    } else {
      state->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone);
    }
    done = state->done;
  }
  if (done) {
    state->thread.join();
  } else {
    state->thread.detach();
  }
  return done;
}

Event& Thread::exitEvent() {
  // A default-constructed Thread has no state; give callers an event that
  // is set, so a loop waiting on it ends at once.
  static Event neverRunning(Reset::Manual, true);
  return state_ ? state_->exitEvent : neverRunning;
}

void Thread::setPriority(Priority p) {
  if (!state_) return;
  uint32_t tid = state_->tid.load();
  if (tid == 0) return;
  int nice = 0;
  switch (p) {
    case Priority::Normal: nice = 0; break;
    case Priority::AboveNormal: nice = -2; break;
    case Priority::Highest: nice = -5; break;
    case Priority::TimeCritical: nice = -10; break;
  }
  // Raising priority needs privileges; without them (EPERM) the thread
  // simply keeps the normal one.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

uint32_t Thread::id() const {
  if (!running()) return 0;
  return state_->tid.load();
}

}  // namespace plat
