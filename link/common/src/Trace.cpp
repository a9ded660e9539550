/*
 * Formats printf-style text and hands it to the GTRACE sink. Both trace and traceInitFailure send
 * their lines through emit and swallow exceptions, so error paths such as the one in
 * LinkLibrary::Init can call them freely. Building the failure lines is kept apart from sending
 * them.
 */
#include "link/Trace.h"

#include <cstdarg>
#include <cstdio>

#include "tracesink.h"

namespace linklayer {
namespace {

std::string vformat(const char* format, va_list args) {
  // Measuring uses up a va_list, so it runs on a copy and leaves args intact for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  // n does not count the terminator: for "abc" it is 3, and a limit of 3 would cut the text to
  // "ab".
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

void emit(const std::string& line) {
  GTRACE.SetModuleFilter(kTraceFilter);
  GTRACE.SetModuleTab(kTraceTab);
  GTRACE.SetModulePrefix(kTracePrefix);
  // The text is already formatted; pass it as an argument so a '%' in it
  // is never read as a conversion.
  GTRACE.TraceIt("%s", line.c_str());
}

}  // namespace

void trace(const char* fmt, ...) {
  try {
    va_list args;
    va_start(args, fmt);
    const std::string line = vformat(fmt, args);
    va_end(args);
    emit(line);
  } catch (...) {
    // Tracing never takes a caller down.
  }
}

std::vector<std::string> initFailureLines(const CErrorException& e) {
  std::vector<std::string> lines;
  lines.push_back(format("%s(%d): error: %X: %s\n", e.file(), e.line(),
                         static_cast<unsigned>(e.code()), e.detail().c_str()));
  if (!e.where().empty()) lines.push_back(format("%s\n", e.where().c_str()));
  return lines;
}

void traceInitFailure(const CErrorException& e) {
  try {
    for (const auto& line : initFailureLines(e)) emit(line);
  } catch (...) {
  }
}

}  // namespace linklayer
