/*
 * Looks a request up among the raw patterns first, then answers service 01 from the PID data, and
 * returns nullopt for anything else.
 */
#include "kline/obd_answers.h"

namespace boxsim::line {

namespace {
constexpr uint8_t kCurrentData = 0x01;
constexpr uint8_t kPositive = 0x40;
}  // namespace

std::optional<Bytes> obdAnswer(const ObdProfile& p, std::span<const uint8_t> request) {
  if (auto raw = p.raw.find(Bytes(request.begin(), request.end())); raw != p.raw.end()) return raw->second;
  if (request.size() != 2 || request[0] != kCurrentData) return std::nullopt;
  const uint8_t pid = request[1];
  Bytes a{static_cast<uint8_t>(kCurrentData + kPositive), pid};
  if (pid == 0x00) {
    // Bit 31 of the 32-bit mask is PID 01, bit 0 is PID 20.
    uint32_t mask = 0;
    // The default profile sets bits 27, 20 and 19 for PIDs 05, 0C and 0D, so its answer is 41 00
    // 08 18 00 00.
    for (const auto& [s, data] : p.pids)
      if (s >= 0x01 && s <= 0x20) mask |= 1u << (32 - s);
    for (int i = 3; i >= 0; --i) a.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    return a;
  }
  auto data = p.pids.find(pid);
  if (data == p.pids.end()) return std::nullopt;
  a.insert(a.end(), data->second.begin(), data->second.end());
  return a;
}

}  // namespace boxsim::line
