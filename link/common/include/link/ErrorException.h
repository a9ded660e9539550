// linklayer::CErrorException: a failure inside a link library. Raised during the
// start of a connection and turned into Init's result code at the export; it
// never crosses an export. Separate from the J2534 library's type of the same
// name.
#pragma once

#include <cstdint>
#include <string>

namespace linklayer {

class CErrorException {
 public:
  CErrorException(int32_t code, std::string where, std::string detail, const char* file, int line)
      : code_(code), where_(std::move(where)), detail_(std::move(detail)), file_(file), line_(line) {}

  int32_t code() const { return code_; }          // negative, see ErrorCodes.h
  const std::string& where() const { return where_; }    // the function that failed
  const std::string& detail() const { return detail_; }  // what exactly
  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  int32_t code_;
  std::string where_;
  std::string detail_;
  const char* file_;
  int line_;
};

}  // namespace linklayer

// Raises a linklayer::CErrorException that records where it was raised.
#define LINK_THROW(code, where, detail) \
  throw ::linklayer::CErrorException((code), (where), (detail), __FILE__, __LINE__)
