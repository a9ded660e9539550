/*
 * Measures a printf-style text first, then writes it into a buffer of that size and passes it to
 * the sink.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace checkup {

void Log::format(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring call uses up args, so the second call needs a copy taken before it.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, again);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
  sink_(out);
}

std::string hexLine(const std::string& head, const uint8_t* bytes, size_t count) {
  std::string out = head;
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, " %02X", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace checkup
