/*
 * Builds J2534 messages that carry an OBD request and splits received ones into header, sender and
 * payload. The protocol family decides where the payload starts in a received message, so a caller
 * passes the family it used for the request, plus the service byte the answer is matched against.
 */
#include "tools/ObdMessage.h"

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

constexpr uint8_t kNegative = 0x7F;
constexpr uint8_t kResponsePending = 0x78;
constexpr uint8_t kPositiveBit = 0x40;

// Header length of a received message; 0 when it is too short.
size_t headerSize(ObdFamily family, const PASSTHRU_MSG& m) {
  switch (family) {
    case ObdFamily::Iso15765:
      return 4;
    case ObdFamily::Iso14230:
      // A format byte without a length is followed by a length byte.
      return m.DataSize > 0 && (m.Data[0] & 0x3F) == 0 ? 4 : 3;
    case ObdFamily::J1850:
    case ObdFamily::Iso9141:
      return 3;
  }
  return 3;
}

}  // namespace

PASSTHRU_MSG obdRequest(const ObdTarget& target, uint8_t service, std::span<const uint8_t> data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = target.protocolId;
  m.TxFlags = target.txFlags;
  const size_t n = std::min(target.header.size(), size_t{4});
  std::memcpy(m.Data, target.header.data(), n);
  if (target.family == ObdFamily::Iso14230 && n > 0) {
    // The low six bits count the service byte plus the data, so service 01 with one data byte
    // gives 0xC2.
    m.Data[0] = static_cast<uint8_t>(0xC0 | ((1 + data.size()) & 0x3F));
  }
  m.Data[n] = service;
  const size_t room = sizeof m.Data - n - 1;
  const size_t count = std::min(data.size(), room);
  if (count != 0) std::memcpy(m.Data + n + 1, data.data(), count);
  m.DataSize = static_cast<uint32_t>(n + 1 + count);
  return m;
}

ObdAnswer readObdAnswer(ObdFamily family, const PASSTHRU_MSG& m, uint8_t service) {
  ObdAnswer a;
  const size_t size = std::min<size_t>(m.DataSize, sizeof m.Data);
  const size_t head = headerSize(family, m);
  // Leaves the answer at its defaults when nothing follows the header; past this point data[0] and
  // the header bytes read below exist.
  if (size <= head) return a;
  a.header.assign(m.Data, m.Data + head);
  a.data.assign(m.Data + head, m.Data + size);
  if (family == ObdFamily::Iso15765) {
    a.unit = uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
  } else {
    a.unit = m.Data[2];
  }
  if (a.data[0] == static_cast<uint8_t>(service + kPositiveBit)) {
    a.kind = ObdAnswer::Kind::Positive;
  } else if (a.data[0] == kNegative && a.data.size() >= 3 && a.data[1] == service) {
    // For service 01, 7F 01 78 is pending and 7F 01 12 negative; a refusal of another service
    // leaves the kind at its default.
    a.kind = a.data[2] == kResponsePending ? ObdAnswer::Kind::Pending : ObdAnswer::Kind::Negative;
  }
  return a;
}

}  // namespace tools
