/*
 * Opens Unix stream sockets and moves bytes over them within a time limit. Writing and reading
 * both pair socket calls that do not block with poll, under a deadline set once on entry. Received
 * bytes go into the caller's parser, which keeps a partial message between calls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/deadline.h"
#include "posix/devices/socket.h"

namespace plat::dev::sock {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd connectUnix(const std::string& path) {
  sockaddr_un addr{};
  // sun_path must hold the path and its closing zero, so a path as long as the array is refused
  // rather than cut.
  if (path.size() >= sizeof addr.sun_path) return Fd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fd();
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? std::move(fd) : Fd();
}

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool writeAll(int fd, const uint8_t* data, size_t n, uint32_t timeoutMs, size_t* sent) {
  detail::Deadline deadline(timeoutMs);
  if (sent) *sent = 0;
  while (n > 0) {
    // MSG_DONTWAIT makes a full buffer show up as EAGAIN even on a blocking descriptor, so the
    // wait happens in poll under the deadline.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      if (sent) *sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, deadline.pollTimeout());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // time-out or error
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<simbus::Message> readMessage(int fd, simbus::Parser& parser, uint32_t timeoutMs) {
  detail::Deadline deadline(timeoutMs);
  for (;;) {
    // The parser is asked before the socket, because one recv can bring several messages and poll
    // does not report bytes already taken.
    if (auto m = parser.next()) return m;
    if (parser.failed()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, deadline.pollTimeout());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    uint8_t buf[8192];
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    parser.feed(buf, static_cast<size_t>(got));
  }
}

}  // namespace plat::dev::sock
