#include "kline/obd_answers.h"

namespace boxsim::line {

namespace {
constexpr uint8_t kCurrentData = 0x01;
constexpr uint8_t kPositive = 0x40;
}  // namespace

std::optional<std::vector<uint8_t>> obdAnswer(const ObdProfile& p, std::span<const uint8_t> request) {
  if (request.size() != 2 || request[0] != kCurrentData) return std::nullopt;
  const uint8_t pid = request[1];
  std::vector<uint8_t> a{static_cast<uint8_t>(kCurrentData + kPositive), pid};
  switch (pid) {
    case 0x00: {
      // Bit 31 of the 32-bit mask is PID 01, bit 0 is PID 20.
      uint32_t mask = 0;
      for (uint8_t s : p.pids)
        if (s >= 0x01 && s <= 0x20) mask |= 1u << (32 - s);
      for (int i = 3; i >= 0; --i) a.push_back(static_cast<uint8_t>(mask >> (8 * i)));
      return a;
    }
    case 0x01:  // every OBD-II unit supports it
      if (!p.pids.count(pid)) return std::nullopt;
      a.insert(a.end(), {0x00, 0x07, 0x65, 0x00});
      return a;
    case 0x05:
      if (!p.pids.count(pid)) return std::nullopt;
      a.push_back(static_cast<uint8_t>(p.coolantC + 40));
      return a;
    case 0x0C: {
      if (!p.pids.count(pid)) return std::nullopt;
      const uint32_t quarter = p.rpm * 4;
      a.push_back(static_cast<uint8_t>(quarter >> 8));
      a.push_back(static_cast<uint8_t>(quarter));
      return a;
    }
    case 0x0D:
      if (!p.pids.count(pid)) return std::nullopt;
      a.push_back(p.speedKmh);
      return a;
    default:
      return std::nullopt;
  }
}

}  // namespace boxsim::line
