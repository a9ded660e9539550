// Building and reading J2534 messages in tests: data bytes in, PASSTHRU_MSG
// out and back, CAN identifiers as the four leading data bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "j2534.h"

namespace testenv {

using Bytes = std::vector<uint8_t>;

// A J2534 message with these data bytes (at most sizeof Data are copied).
inline PASSTHRU_MSG msgOf(uint32_t protocol, uint32_t txFlags, const Bytes& data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  m.DataSize = static_cast<uint32_t>(std::min(data.size(), sizeof m.Data));
  std::copy_n(data.begin(), m.DataSize, m.Data);
  return m;
}

inline Bytes dataOf(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + m.DataSize); }

// A CAN identifier as the message's four leading bytes (big-endian).
inline Bytes idBytes(uint32_t id) {
  return {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
}
inline uint32_t idOf(const PASSTHRU_MSG& m) {
  return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline bool startsWith(const PASSTHRU_MSG& m, const Bytes& prefix) {
  return m.DataSize >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.Data);
}

}  // namespace testenv
