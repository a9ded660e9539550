// CFWVersion: a firmware version as the link libraries compare them: kind,
// firmware code, major, minor and a suffix, shown as "%u.%02u%s".
//
// Parsed from a text: major = the leading decimal digits (0 if none); the
// digits and any '.' after them are skipped; minor = the next decimal digits
// (0 if none); the rest is the suffix. "2.09b" is 2, 9, "b"; "V1" is 0, 0,
// "V1". Digit runs too large for 32 bits saturate at 0xFFFFFFFF.
//
// Ordering: major, then minor, then the suffixes byte-wise; kind and code
// take no part, so two versions are equal when those three are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace linklayer {

class CFWVersion {
 public:
  // kind 0, code all ones, 0.00 without suffix.
  CFWVersion() = default;
  CFWVersion(uint32_t kind, uint32_t code, std::string_view text);

  uint32_t kind() const { return kind_; }
  uint32_t code() const { return code_; }
  uint32_t major() const { return major_; }
  uint32_t minor() const { return minor_; }
  const std::string& suffix() const { return suffix_; }
  // "%u.%02u%s" of major, minor and suffix.
  std::string text() const;

  friend std::strong_ordering operator<=>(const CFWVersion& a, const CFWVersion& b);
  friend bool operator==(const CFWVersion& a, const CFWVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  uint32_t kind_ = 0;
  uint32_t code_ = 0xFFFFFFFFu;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  std::string suffix_;
};

}  // namespace linklayer
