/*
 * Adds and verifies the closing checksum of K-line messages and splits a received one into
 * addressing, target, source and data.
 */
#include "kline/kline_wire.h"

namespace boxsim::kline {

namespace {
// The ISO 9141-2 header's first byte: priority and type as the OBD
// requests and answers use them (68 request, 48 answer).
constexpr uint8_t kIso9141Request = 0x68;
constexpr uint8_t kIso9141Answer = 0x48;
}  // namespace

uint8_t checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

std::vector<uint8_t> withChecksum(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  v.push_back(checksum(bytes));
  return v;
}

std::optional<Message> parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto body = bytes.first(bytes.size() - 1);
  if (checksum(body) != bytes.back()) return std::nullopt;
  Message m;
  const uint8_t format = body[0];
  // Tested before the mode bits, because 68 and 48 both have the top bits 01 and would be refused
  // below as mode 1.
  if (format == kIso9141Request || format == kIso9141Answer) {
    if (body.size() < 4) return std::nullopt;
    m.addressing = Addressing::Iso9141;
    m.target = body[1];
    m.source = body[2];
    m.data.assign(body.begin() + 3, body.end());
    return m;
  }
  const uint8_t mode = format >> 6;
  size_t at = 1;
  if (mode == 2 || mode == 3) {
    if (body.size() < 3) return std::nullopt;
    m.addressing = mode == 2 ? Addressing::Physical : Addressing::Functional;
    m.target = body[1];
    m.source = body[2];
    at = 3;
  } else if (mode == 1) {
    return std::nullopt;  // other exception modes are not spoken here
  }
  // The low six bits hold the data length; zero means that a separate length byte follows the
  // header so far. Example: C1 33 F1 81 66 has sum 66, mode 3 and length 1, so at is 3 and the
  // data is 81.
  size_t length = format & 0x3F;
  if (length == 0) {
    if (body.size() < at + 1) return std::nullopt;
    length = body[at++];
  }
  if (body.size() != at + length) return std::nullopt;
  m.data.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  return m;
}

}  // namespace boxsim::kline
