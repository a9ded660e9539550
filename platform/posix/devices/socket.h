// Small Unix-socket helpers shared by both sides of the simulated bus.
// Every call returns failure by value and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "posix/devices/simbus_protocol.h"

namespace plat::dev::sock {

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Connects to a listening Unix stream socket; invalid Fd on failure.
Fd connectUnix(const std::string& path);
// True when path names a socket (not following links is not needed here).
bool isSocket(const std::string& path);
// Writes all bytes, waiting up to timeoutMs (kInfinite: no limit) while the
// peer's buffer is full. false on time-out or a closed peer.
bool writeAll(int fd, const uint8_t* data, size_t n, uint32_t timeoutMs, size_t* sent = nullptr);
// Reads one whole message within timeoutMs; nullopt on time-out, closed peer
// or a protocol error.
std::optional<simbus::Message> readMessage(int fd, simbus::Parser& parser, uint32_t timeoutMs);

}  // namespace plat::dev::sock
