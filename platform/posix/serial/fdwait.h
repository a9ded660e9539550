// Waiting on a descriptor together with a wake descriptor and an optional
// cancel event, for the serial backends.
#pragma once

#include <poll.h>

#include <cerrno>
#include <string>

#include "platform/serial.h"
#include "platform/sync.h"
#include "posix/deadline.h"

namespace plat::serial::detail {

enum class FdWait { Ready, Woken, Cancelled, Timeout, Hangup, Failed };

// Waits until fd has `events` (POLLIN or POLLOUT), wakeFd is readable, cancel
// is set (an auto-reset cancel event is consumed), or the deadline passes.
// Hangup means POLLHUP/POLLERR on fd without the wanted event.
inline FdWait waitFd(int fd, short events, int wakeFd, Event* cancel,
                     const plat::detail::Deadline& deadline, short* revents = nullptr) {
  for (;;) {
    pollfd p[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 2;
    if (cancel != nullptr) {
      p[2].fd = static_cast<int>(cancel->handle());
      count = 3;
    }
    int r = ::poll(p, count, deadline.pollTimeout());
    if (r < 0) {
      if (errno == EINTR) continue;
      return FdWait::Failed;
    }
    if (p[1].revents != 0) return FdWait::Woken;
    if (count == 3 && (p[2].revents & POLLIN)) {
      if (cancel->mode() == Reset::Manual || cancel->wait(0)) return FdWait::Cancelled;
    }
    if (revents != nullptr) *revents = p[0].revents;
    if (p[0].revents & events) return FdWait::Ready;
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return FdWait::Hangup;
    if (r == 0 || deadline.expired()) return FdWait::Timeout;
  }
}

// What a wait for room to write means for the write: nothing (Ready, go on)
// or its failure, named after the port; goneText says how this kind of
// device goes away.
inline Result writeWaitFailure(FdWait w, const std::string& name, const char* goneText) {
  switch (w) {
    case FdWait::Ready:
      return Result{};
    case FdWait::Timeout:
      return Result::fail(Error::Timeout, name + ": write time-out");
    case FdWait::Cancelled:
      return Result::fail(Error::Cancelled, name + ": write cancelled");
    case FdWait::Woken:
      return Result::fail(Error::Closed, name + ": the port was closed");
    default:
      return Result::fail(Error::Closed, name + ": " + goneText);
  }
}

}  // namespace plat::serial::detail
