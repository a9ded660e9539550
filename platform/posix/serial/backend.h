// What a Port needs from the device behind it: a tty (tty.cpp) or a
// virtual port socket (vclient.cpp). The Port owns the input queue,
// the reader thread and the time-out rules; a backend only moves bytes and
// drives the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial.h"
#include "platform/sync.h"

namespace plat::serial::detail {

// The result of receive(): bytes got (> 0), woken by wake() (0), or the
// device is gone (-1, *why says why).
inline constexpr long kReceiveWoken = 0;
inline constexpr long kReceiveGone = -1;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Kind kind() const = 0;

  // Called by the reader thread only: blocks until bytes come (at most max),
  // wake() is called, or the device goes away.
  virtual long receive(uint8_t* buf, size_t max, std::string* why) = 0;
  // Makes every blocked receive() and send() return; stays in effect.
  virtual void wake() = 0;

  // Sends all n bytes within timeoutMs (kInfinite: no limit). *sent gets the
  // bytes that went out. Timeout, Cancelled, Closed or Io on failure.
  virtual Result send(const uint8_t* data, size_t n, uint32_t timeoutMs, Event* cancel,
                      size_t* sent) = 0;

  virtual Result configure(const LineSettings& line) = 0;
  virtual LineSettings settings() const = 0;
  virtual Result setDtr(bool on) = 0;
  virtual Result setRts(bool on) = 0;
  virtual Result setBreak(bool on) = 0;
  virtual void purgeRx() = 0;  // what the device holds; the Port clears its queue
  virtual void purgeTx() = 0;
  virtual size_t outQueue() const = 0;
  virtual Result modemStatus(ModemStatus* status) = 0;
  // The tty's file descriptor; -1 for a virtual port.
  virtual intptr_t nativeHandle() const = 0;
};

// Open a backend; nullptr with *result set on failure. `name` is used in
// messages ("COM3" or the path).
std::unique_ptr<Backend> openTty(const std::string& path, const std::string& name, Result* result);
std::unique_ptr<Backend> openVirtual(const std::string& path, const std::string& name,
                                     Result* result);

// True when path (symlinks followed) is a Unix socket: a virtual port.
bool isSocket(const std::string& path);

// Maps an errno of open/connect to an Error.
Error errorFromErrno(int err);
// "<what>: <strerror(err)>"
std::string errnoText(const std::string& what, int err);

}  // namespace plat::serial::detail
