// Events on eventfd: the counter is the "set" state. Auto-reset waits consume
// it with a read (which also collapses several sets into one); manual-reset
// waits only poll, and reset() drains the counter.
#include "platform/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "posix/deadline.h"

namespace plat {

namespace {

// ThreadSanitizer does not see the ordering an eventfd gives; tell it, so
// that data handed over with an event is not reported as a race.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
char g_tsanKeys[65536];
void tsanRelease(int fd) { __tsan_release(&g_tsanKeys[static_cast<unsigned>(fd) % sizeof g_tsanKeys]); }
void tsanAcquire(int fd) { __tsan_acquire(&g_tsanKeys[static_cast<unsigned>(fd) % sizeof g_tsanKeys]); }
#else
void tsanRelease(int) {}
void tsanAcquire(int) {}
#endif

// Drains the counter; true when it was non-zero.
bool drain(int fd) {
  uint64_t count = 0;
  for (;;) {
    ssize_t r = ::read(fd, &count, sizeof count);
    if (r == static_cast<ssize_t>(sizeof count)) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: not set; anything else: unusable handle
  }
}

}  // namespace

Event::Event(Reset mode, bool initiallySet) : mode_(mode) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event Event::borrow(uint32_t handle, Reset mode) {
  return Event(static_cast<int>(handle), mode, false);
}

Event::~Event() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Event::Event(Event&& other) noexcept : fd_(other.fd_), mode_(other.mode_), owned_(other.owned_) {
  other.fd_ = -1;
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    mode_ = other.mode_;
    owned_ = other.owned_;
    other.fd_ = -1;
  }
  return *this;
}

void Event::set() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  tsanRelease(fd_);
  // EAGAIN means the counter is at its limit: already set, nothing to do.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  if (fd_ >= 0) drain(fd_);
}

bool Event::tryConsume() { return drain(fd_); }

bool Event::isSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Event::wait(uint32_t timeoutMs) {
  Event* self = this;
  return waitAny(std::span<Event* const>(&self, 1), timeoutMs) == 0;
}

int waitAny(std::span<Event* const> events, uint32_t timeoutMs) {
  if (events.empty()) return kWaitFailed;
  std::array<pollfd, 8> small{};
  std::vector<pollfd> large;
  pollfd* fds = small.data();
  if (events.size() > small.size()) {
    large.resize(events.size());
    fds = large.data();
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr || events[i]->fd_ < 0) return kWaitFailed;
    fds[i] = pollfd{events[i]->fd_, POLLIN, 0};
  }

  detail::Deadline deadline(timeoutMs);
  for (;;) {
    int r = ::poll(fds, events.size(), deadline.pollTimeout());
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (fds[i].revents & (POLLNVAL | POLLERR)) return kWaitFailed;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Event& e = *events[i];
      if (e.mode_ == Reset::Manual || e.tryConsume()) {
        tsanAcquire(e.fd_);
        return static_cast<int>(i);
      }
      // Another waiter took it first; look at the next one or wait again.
    }
    if (deadline.expired()) return kWaitTimeout;
  }
}

}  // namespace plat
