/*
 * Splits a version text into two numbers and a suffix, formats them again and orders versions by
 * them. The constructor walks one position through the text, each step starting where the last one
 * stopped.
 */
#include "link/FWVersion.h"

#include <cstdio>

namespace linklayer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at pos (0 if none), saturating.
uint32_t takeNumber(std::string_view text, size_t& pos) {
  uint64_t value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    // Capping at each digit keeps the next multiplication by ten well inside 64 bits, however long
    // the run is.
    if (value > UINT32_MAX) value = UINT32_MAX;
    ++pos;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

CFWVersion::CFWVersion(uint32_t kind, uint32_t code, std::string_view text)
    : kind_(kind), code_(code) {
  size_t pos = 0;
  // "1.2.3" gives 1, 2 and the suffix ".3"; "1.2" and "1.02" give equal versions.
  major_ = takeNumber(text, pos);
  while (pos < text.size() && text[pos] == '.') ++pos;
  minor_ = takeNumber(text, pos);
  suffix_ = std::string(text.substr(pos));
}

std::string CFWVersion::text() const {
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "%u.%02u", major_, minor_);
  return numbers + suffix_;
}

std::strong_ordering operator<=>(const CFWVersion& a, const CFWVersion& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  // Compared as numbers, so 1.10 is newer than 1.9.
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  // Byte-wise, as unsigned characters.
  const int c = a.suffix_.compare(b.suffix_);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace linklayer
