// Log: where the checkup tool's lines go (the dialog's list, the command
// line's stdout, a test's vector), one complete line per call, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace checkup {

using LogFn = std::function<void(const std::string& line)>;

class Log {
 public:
  explicit Log(LogFn sink) : sink_(std::move(sink)) {}
  void line(const std::string& text) const { sink_(text); }
  // printf-style; the result is never cut.
  void format(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void empty() const { sink_(std::string()); }

 private:
  LogFn sink_;
};

// " %02X" for each byte, appended to head.
std::string hexLine(const std::string& head, const uint8_t* bytes, size_t count);

}  // namespace checkup
