// Intel-hex text made on the spot for the download tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hextext {

// One Intel-hex line.
inline std::string hexLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  std::string line = ":";
  char buf[16];
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  line += buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(0u - sum));
  return line + buf;
}

// Data records of 16 bytes from address 0 holding data, then the end record.
inline std::string hexImage(const std::vector<uint8_t>& data, const std::string& prefix = "") {
  std::string text = prefix;
  for (size_t i = 0; i < data.size(); i += 16) {
    const size_t n = std::min<size_t>(16, data.size() - i);
    text += hexLine(0, static_cast<uint16_t>(i),
                    std::vector<uint8_t>(data.begin() + static_cast<long>(i),
                                         data.begin() + static_cast<long>(i + n)));
  }
  return text + hexLine(1, 0, {});
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace hextext
