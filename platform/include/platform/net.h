// Sockets: TCP streams and listeners, UDP datagrams (the replacement for
// Winsock). All calls return failure by value; none throws. Every object owns
// its descriptor and closes it in the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sync.h"

namespace plat::net {

class TcpStream {
 public:
  TcpStream() = default;
  // Connects to host:port (IPv4 text or a name) within timeoutMs.
  // nullopt on failure; *error (when given) says why.
  static std::optional<TcpStream> connect(const std::string& host, uint16_t port,
                                          uint32_t timeoutMs, std::string* error = nullptr);
  ~TcpStream();
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Sends all bytes (blocking); false when the peer is gone.
  bool sendAll(const void* data, size_t n);
  // Waits up to timeoutMs for input, then reads what is there (at most n).
  // Returns the count (> 0), 0 when the peer closed, -1 on time-out, -2 on error.
  long receive(void* data, size_t n, uint32_t timeoutMs);
  // As receive(), but one wait covers the socket and `wake`: once the event
  // is set (it is left set, not consumed) the call returns kWoken at once,
  // input or not.
  static constexpr long kWoken = -3;
  long receive(void* data, size_t n, uint32_t timeoutMs, const Event& wake);
  // Reads what is there without waiting (at most n): the count (> 0), 0 when
  // the peer closed, -1 when nothing was taken (none there, or n is 0), -2
  // on error.
  long receiveNow(void* data, size_t n);
  // A handle that a wait on Event::borrow(handle, Reset::Manual) sees as set
  // for as long as input or the peer's close waits to be read (a level: the
  // wait consumes nothing); a socket error makes such a wait fail until a
  // read takes it. Valid until close(); 0 when closed.
  uint32_t readableHandle() const { return fd_ < 0 ? 0u : static_cast<uint32_t>(fd_); }
  void shutdown();  // wakes a thread blocked in receive(); it then sees 0
  void close();
  void setNoDelay(bool on);

 private:
  friend class TcpListener;
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  // Listens on address:port; port 0 picks a free one (see port()).
  static std::optional<TcpListener> listen(const std::string& address, uint16_t port,
                                           std::string* error = nullptr);
  ~TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;

  uint16_t port() const { return port_; }
  // Waits up to timeoutMs for a connection; nullopt on time-out or error.
  std::optional<TcpStream> accept(uint32_t timeoutMs);
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Datagram {
  std::string from;  // sender address (IPv4 text)
  uint16_t fromPort = 0;
  std::string data;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  // Binds to address:port (port 0: any) with SO_REUSEADDR set before the
  // bind (so it binds while another program holds the port); nullopt on failure.
  static std::optional<UdpSocket> bind(const std::string& address, uint16_t port,
                                       std::string* error = nullptr);
  ~UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;

  uint16_t port() const { return port_; }
  // Multicast membership (on any interface) and sending options. Each returns
  // false with the system's reason in *error (when given).
  bool joinMulticast(const std::string& group, std::string* error = nullptr);
  bool leaveMulticast(const std::string& group, std::string* error = nullptr);
  bool setMulticastTtl(int ttl, std::string* error = nullptr);
  // Whether this host's own members of the group get what this socket sends.
  bool setMulticastLoop(bool on, std::string* error = nullptr);
  bool sendTo(const std::string& address, uint16_t port, const void* data, size_t n);
  // Waits up to timeoutMs; nullopt on time-out or error.
  std::optional<Datagram> receive(uint32_t timeoutMs);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace plat::net
