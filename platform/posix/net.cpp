// POSIX sockets, IPv4. Streams stay in blocking mode for sendAll; receive and
// accept wait with poll first, so every wait has a time-out.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/deadline.h"

namespace plat::net {

namespace {

void setError(std::string* error, const std::string& what) {
  if (error) *error = what;
}

std::string errnoText(const char* call, int err) { return std::string(call) + ": " + std::strerror(err); }

// Fills addr from an IPv4 text, a host name, or "" / "0.0.0.0" for any.
bool resolve(const std::string& host, uint16_t port, sockaddr_in& addr, std::string* error) {
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // Tried before the resolver, so a dotted address needs no lookup.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    setError(error, "cannot resolve " + host + ": " + ::gai_strerror(rc));
    return false;
  }
  // The hints ask for AF_INET only, which makes this cast valid. The first result is taken, copied
  // before the list is freed, and the port set above stays.
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

std::string addressText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Asks the socket because for a requested port 0 the system picks a free one, and only getsockname
// tells which. Returns 0 on failure.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Waits for the events on fd: 1 ready, 0 time-out, -1 error.
int waitFor(int fd, short events, const detail::Deadline& deadline) {
  // The caller makes the deadline once and passes it by reference, so a wait repeated after a
  // signal does not start the full time-out again.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, deadline.pollTimeout());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    return 1;  // ready, or an error/hang-up that the next call reports
  }
}

// Sets the caller's variable to -1 through the reference, so a second call does nothing. The old
// number could by then belong to another open file.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

// ---- TcpStream -------------------------------------------------------------

std::optional<TcpStream> TcpStream::connect(const std::string& host, uint16_t port,
                                            uint32_t timeoutMs, std::string* error) {
  // Connects in non-blocking mode so that poll can bound the wait, then reads the outcome from the
  // socket and goes back to blocking mode. timeoutMs counts from the start of that wait, after the
  // host has been resolved.
  sockaddr_in addr{};
  if (!resolve(host, port, addr, error)) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(error, errnoText("socket", errno));
    return std::nullopt;
  }
  // Owns fd from here on, so each early return below closes it.
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      setError(error, errnoText("connect", errno));
      return std::nullopt;
    }
    int ready = waitFor(fd, POLLOUT, detail::Deadline(timeoutMs));
    if (ready == 0) {
      setError(error, "connect: timed out");
      return std::nullopt;
    }
    // poll reports a refused connection as ready too. SO_ERROR tells the two apart: 0 is success,
    // any other value is the error number itself, which is why errno is not used for it.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      setError(error, errnoText("connect", errno));
      return std::nullopt;
    }
    if (soError != 0) {
      setError(error, errnoText("connect", soError));
      return std::nullopt;
    }
  }
  // sendAll takes EAGAIN for a failure, so the stream must block again before it is handed out.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

TcpStream::~TcpStream() { close(); }

// The -1 left in the source keeps its destructor from closing the descriptor that now belongs
// here.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// send may take only a part: if 6 of 10 bytes are accepted, p moves on by 6 and 4 remain. After
// false an unknown part may already have gone out, so repeating the whole block could send bytes
// twice.
bool TcpStream::sendAll(const void* data, size_t n) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Returns the byte count, 0 when the peer has ended its side, -1 on time-out and -2 on an error or
// a closed stream.
long TcpStream::receive(void* data, size_t n, uint32_t timeoutMs) {
  if (fd_ < 0) return -2;
  detail::Deadline deadline(timeoutMs);
  for (;;) {
    int ready = waitFor(fd_, POLLIN, deadline);
    if (ready < 0) return -2;
    if (ready == 0) return -1;
    // The stream is in blocking mode, so without MSG_DONTWAIT recv could hang past the deadline
    // when poll's report no longer holds.
    ssize_t r = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      // Keeps repeated reports that recv cannot confirm from running the loop past the deadline.
      if (deadline.expired()) return -1;
      continue;
    }
    return -2;
  }
}

// Gives the same results as the other receive, plus kWoken when the event is signalled. The event
// is only polled here and not reset, so this call leaves it signalled.
long TcpStream::receive(void* data, size_t n, uint32_t timeoutMs, const Event& wake) {
  if (fd_ < 0 || wake.handle() == 0) return -2;
  detail::Deadline deadline(timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {static_cast<int>(wake.handle()), POLLIN, 0}};
    const int ready = ::poll(p, 2, deadline.pollTimeout());
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or error on the stream does not end the call here; it goes on to recv, which can
    // still deliver bytes that arrived earlier.
    if (ready < 0 || (p[0].revents & POLLNVAL) || (p[1].revents & (POLLNVAL | POLLERR))) return -2;
    if (ready == 0) return -1;
    if (p[1].revents & POLLIN) return kWoken;  // a stop request wins over input
    ssize_t r = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline.expired()) return -1;
      continue;
    }
    return -2;
  }
}

long TcpStream::receiveNow(void* data, size_t n) {
  if (fd_ < 0) return -2;
  // recv with length 0 returns 0, which the caller would take for a closed peer.
  if (n == 0) return -1;
  for (;;) {
    const ssize_t r = ::recv(fd_, data, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

// Leaves the descriptor open: a thread waiting in receive wakes and sees the end of the stream,
// while the number cannot yet be reused for another file. close() gives it back.
void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::close() { closeFd(fd_); }

void TcpStream::setNoDelay(bool on) {
  if (fd_ < 0) return;
  int v = on ? 1 : 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// ---- TcpListener -----------------------------------------------------------

std::optional<TcpListener> TcpListener::listen(const std::string& address, uint16_t port,
                                               std::string* error) {
  sockaddr_in addr{};
  if (!resolve(address, port, addr, error)) return std::nullopt;
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) {
    setError(error, errnoText("socket", errno));
    return std::nullopt;
  }
  // Has to be set before bind. It lets a restarted program take the port again while old
  // connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    setError(error, errnoText("bind", errno));
    return std::nullopt;
  }
  if (::listen(listener.fd_, 16) != 0) {
    setError(error, errnoText("listen", errno));
    return std::nullopt;
  }
  listener.port_ = boundPort(listener.fd_);
  return listener;
}

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

// Time-out, closed listener and error all give nullopt, so the caller cannot tell them apart by
// the result.
std::optional<TcpStream> TcpListener::accept(uint32_t timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  detail::Deadline deadline(timeoutMs);
  for (;;) {
    if (waitFor(fd_, POLLIN, deadline) != 1) return std::nullopt;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Accepted streams block like connected ones (see sendAll).
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return TcpStream(fd);
    }
    // The peer may have gone between poll and accept; wait again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      return std::nullopt;
    }
    if (deadline.expired()) return std::nullopt;
  }
}

void TcpListener::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a thread waiting in accept()
  closeFd(fd_);
}

// ---- UdpSocket -------------------------------------------------------------

std::optional<UdpSocket> UdpSocket::bind(const std::string& address, uint16_t port,
                                         std::string* error) {
  sockaddr_in addr{};
  if (!resolve(address, port, addr, error)) return std::nullopt;
  UdpSocket sock;
  sock.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd_ < 0) {
    setError(error, errnoText("socket", errno));
    return std::nullopt;
  }
  // SO_REUSEADDR before bind lets several sockets share the port when each of them sets it, as
  // multicast receivers on one host do. Without SO_BROADCAST the system refuses to send to a
  // broadcast address.
  int one = 1;
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (::bind(sock.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    setError(error, errnoText("bind", errno));
    return std::nullopt;
  }
  sock.port_ = boundPort(sock.fd_);
  return sock;
}

UdpSocket::~UdpSocket() { closeFd(fd_); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

bool groupRequest(const std::string& group, ip_mreq* req, std::string* error) {
  *req = ip_mreq{};
  if (::inet_pton(AF_INET, group.c_str(), &req->imr_multiaddr) != 1) {
    setError(error, "not a dotted IPv4 group: " + group);
    return false;
  }
  // Leaves the choice of interface to the system. Join and leave both build their request here, so
  // a leave names the same membership as the join.
  req->imr_interface.s_addr = htonl(INADDR_ANY);
  return true;
}

bool socketOption(int fd, int level, int name, const void* value, socklen_t size, const char* what,
                  std::string* error) {
  // Tested first so that a closed socket gives a clear text instead of the system's bad descriptor
  // error.
  if (fd < 0) {
    setError(error, std::string(what) + ": socket not open");
    return false;
  }
  if (::setsockopt(fd, level, name, value, size) == 0) return true;
  setError(error, errnoText(what, errno));
  return false;
}

}  // namespace

bool UdpSocket::joinMulticast(const std::string& group, std::string* error) {
  ip_mreq req;
  return groupRequest(group, &req, error) &&
         socketOption(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req, "IP_ADD_MEMBERSHIP", error);
}

bool UdpSocket::leaveMulticast(const std::string& group, std::string* error) {
  ip_mreq req;
  return groupRequest(group, &req, error) &&
         socketOption(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req, "IP_DROP_MEMBERSHIP", error);
}

bool UdpSocket::setMulticastTtl(int ttl, std::string* error) {
  // The value is passed as one byte, so it is held to 0..255: 300 becomes 255, where a bare cast
  // would make it 44, and -5 becomes 0.
  const unsigned char value = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
  return socketOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value, "IP_MULTICAST_TTL", error);
}

bool UdpSocket::setMulticastLoop(bool on, std::string* error) {
  const unsigned char value = on ? 1 : 0;
  return socketOption(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value, "IP_MULTICAST_LOOP", error);
}

bool UdpSocket::sendTo(const std::string& address, uint16_t port, const void* data, size_t n) {
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  // Resolved anew on each call, so a host name costs a lookup per datagram while a dotted address
  // does not.
  if (!resolve(address, port, addr, nullptr)) return false;
  for (;;) {
    ssize_t r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A datagram is sent as a unit, so unlike sendAll there is no loop for a remainder; only a
    // signal leads to another try.
    if (r >= 0) return static_cast<size_t>(r) == n;
    if (errno != EINTR) return false;
  }
}

std::optional<Datagram> UdpSocket::receive(uint32_t timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  detail::Deadline deadline(timeoutMs);
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  char buf[65536];
  for (;;) {
    if (waitFor(fd_, POLLIN, deadline) != 1) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The kernel may drop a datagram with a bad checksum after poll has reported it. MSG_DONTWAIT
    // then gives EAGAIN and the loop waits again under the deadline instead of hanging.
    ssize_t r = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero bytes is a valid empty datagram here, not the end of the connection as on a stream.
    if (r >= 0) {
      Datagram d;
      d.from = addressText(from.sin_addr);
      d.fromPort = ntohs(from.sin_port);
      d.data.assign(buf, static_cast<size_t>(r));
      return d;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (deadline.expired()) return std::nullopt;
  }
}

}  // namespace plat::net
