// What a simulated control unit knows about its engine, and the OBD-II
// (SAE J1979) answers it gives from that: service 01 with PID 00 (the
// supported PIDs), 01 (monitor status: MIL off, no trouble codes), 05 (coolant temperature), 0C (engine speed) and 0D
// (vehicle speed). The same answers go out on every bus; only the headers
// around them differ.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace boxsim::line {

struct ObdProfile {
  std::set<uint8_t> pids{0x01, 0x05, 0x0C, 0x0D};  // service 01 PIDs answered (besides 00)
  int coolantC = 90;
  uint32_t rpm = 800;
  uint8_t speedKmh = 0;
};

// The positive answer (service + 0x40, PID, data) to a request of service
// byte and PID, or nullopt when the unit stays silent, as OBD units do for
// what they do not support.
std::optional<std::vector<uint8_t>> obdAnswer(const ObdProfile& p, std::span<const uint8_t> request);

}  // namespace boxsim::line
