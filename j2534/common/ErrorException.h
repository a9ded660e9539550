// The one exception type inside the J2534 library. Thrown wherever an
// operation fails and caught only at the export boundary, where it becomes the
// J2534 return code, the last-error text (user text) and a trace line
// "%s(%d): error: %X: %s\n" (file, line, code, trace text).
#pragma once

#include <cstdint>
#include <string>

class CErrorException {
 public:
  CErrorException(uint32_t code, std::string userText, std::string traceText, const char* file,
                  int line, bool trace = true)
      : code_(code),
        userText_(std::move(userText)),
        traceText_(std::move(traceText)),
        file_(file),
        line_(line),
        trace_(trace) {}

  uint32_t code() const { return code_; }
  const std::string& userText() const { return userText_; }
  const std::string& traceText() const { return traceText_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  // False only for the no-message result of a read, which is not traced.
  bool traced() const { return trace_; }

 private:
  uint32_t code_;
  std::string userText_;
  std::string traceText_;
  const char* file_;
  int line_;
  bool trace_;
};

// Throws a CErrorException that records where it was raised.
#define J2534_THROW(code, userText, traceText) \
  throw CErrorException((code), (userText), (traceText), __FILE__, __LINE__)
