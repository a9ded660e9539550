// What a simulated control unit on a low-speed line (K-line, J1850, SCI)
// answers: OBD-II (SAE J1979) service 01 from its PID data, with PID 00
// (the supported PIDs) computed, and raw patterns (a request's exact bytes
// and the answer to give, for KWP 2000 or any other service). The same
// answers go out on every bus; only the headers around them differ.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace boxsim::line {

using Bytes = std::vector<uint8_t>;

struct ObdProfile {
  // Service 01 data by PID (besides 00): coolant 90 C, 800 rpm, 0 km/h.
  std::map<uint8_t, Bytes> pids{{0x05, {0x82}}, {0x0C, {0x0C, 0x80}}, {0x0D, {0x00}}};
  // Request bytes (service onwards) -> answer bytes; looked up first.
  std::map<Bytes, Bytes> raw;
};

// The answer (service onwards) to a request (service onwards), or nullopt
// when the unit stays silent, as OBD units do for what they do not support.
std::optional<Bytes> obdAnswer(const ObdProfile& p, std::span<const uint8_t> request);

}  // namespace boxsim::line
