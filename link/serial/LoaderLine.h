// LoaderLine: the serial line as the bootstrap loader (CFirmwareLoader) uses
// it: bytes out, bytes in by the port's time-outs, the two modem lines, a
// purge and the pauses of the reset sequence. PortLine is the production
// line over a plat::serial::Port; tests and the fuzz target give the loader
// a line in memory whose reads and pauses never wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial.h"

namespace linkserial {

class LoaderLine {
 public:
  virtual ~LoaderLine() = default;
  // Writes all n bytes (the caller's buffer); false when the line failed.
  virtual bool write(const uint8_t* data, size_t n) = 0;
  // Reads up to n bytes into out (the caller's), waiting as the time-outs
  // last set allow (may block that long); the count got, 0 on failure.
  virtual size_t read(uint8_t* out, size_t n) = 0;
  // The read and write time-outs (meaning as in plat::serial::Timeouts).
  virtual bool setTimeouts(const plat::serial::Timeouts& t) = 0;
  virtual bool setDtr(bool on) = 0;
  virtual bool setRts(bool on) = 0;
  virtual bool purge(uint32_t flags) = 0;  // plat::serial::kPurge*
  // Gives the box ms milliseconds (blocks that long on a real line).
  virtual void pause(uint32_t ms) = 0;
};

// The line over an open, configured port that stays the caller's.
class PortLine final : public LoaderLine {
 public:
  explicit PortLine(plat::serial::Port& port) : port_(port) {}
  bool write(const uint8_t* data, size_t n) override { return port_.write(data, n).ok(); }
  size_t read(uint8_t* out, size_t n) override { return port_.read(out, n).count; }
  bool setTimeouts(const plat::serial::Timeouts& t) override { return port_.setTimeouts(t).ok(); }
  bool setDtr(bool on) override { return port_.setDtr(on).ok(); }
  bool setRts(bool on) override { return port_.setRts(on).ok(); }
  bool purge(uint32_t flags) override { return port_.purge(flags).ok(); }
  void pause(uint32_t ms) override;

 private:
  plat::serial::Port& port_;
};

}  // namespace linkserial
