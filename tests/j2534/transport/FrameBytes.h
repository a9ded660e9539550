// Frame builders shared by the transport tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "transport/CommandFrame.h"

namespace transport_test {

using Bytes = std::vector<uint8_t>;

inline Bytes frameOf(uint8_t handle, uint8_t type, const Bytes& payload) {
  return buildFrame(handle, type, payload.data(), static_cast<uint16_t>(payload.size()));
}

inline void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Payload of a vehicle message (type 0x05) laid out for its length: the
// fields present are the ones the box sends for that N.
inline Bytes vehiclePayload(bool status, uint8_t statusByte, bool stamp, uint32_t ticks,
                            bool second, uint32_t secondTicks, const Bytes& msg) {
  Bytes p;
  if (status) p.push_back(statusByte);
  if (stamp) putLe32(p, ticks);
  if (second) putLe32(p, secondTicks);
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace transport_test
