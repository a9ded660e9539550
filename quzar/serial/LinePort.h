// What the package protocol and the bootstrap download need from the COM
// port, so that both run over a real port (SerialLine.h) or a test's fake.
//
// None of these calls waits for the other end: read takes what is there,
// write waits at most for room in the output queue (bounded, see the
// implementation), the counts are snapshots. Buffers stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quzarserial {

class LinePort {
 public:
  virtual ~LinePort() = default;
  // Received bytes not yet read.
  virtual size_t inQueue() = 0;
  // Reads up to n of the bytes that are there; returns the count (0: none).
  virtual size_t read(uint8_t* buf, size_t n) = 0;
  // Writes the bytes as one piece; returns how many went out (n on success).
  virtual size_t write(const uint8_t* buf, size_t n) = 0;
  // Written bytes the line has not carried yet, and the room left.
  virtual size_t outQueue() = 0;
  virtual size_t outFree() = 0;
};

// The debug log of the library ("DebugLog.txt"); every entry starts a line
// with the millisecond tick. Logging must be cheap when the log is off.
class Log {
 public:
  virtual ~Log() = default;
  virtual bool on() const = 0;
  // printf-style; the format's "%11llu" tick is supplied by the caller.
  virtual void write(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// A log that is always off.
class NoLog final : public Log {
 public:
  bool on() const override { return false; }
  void write(const char*, ...) override {}
};

}  // namespace quzarserial
