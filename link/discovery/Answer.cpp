/*
 * Turns the raw bytes of a datagram into an IAmAnswer, or into nothing as soon as one check fails.
 * parseIAm trims the input, compares the tag, splits the rest into views of the datagram and
 * copies the accepted pieces into the answer, which therefore does not depend on the datagram's
 * memory. The address check also serves the target parsing in Query.cpp.
 */
#include "netdiscovery/Answer.h"

#include <vector>

namespace netdisc {
namespace {

constexpr std::string_view kAnswerTag = "SCTKV I-AM";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    // Trailing white space ends in an empty piece, which is dropped here: "a b " gives two fields.
    if (pos > start) fields.push_back(text.substr(start, pos - start));
  }
  return fields;
}

bool parseNumber(std::string_view text, uint32_t* out) {
  // Ten digits are enough for 4294967295, and even 9999999999 fits in 64 bits, so the sum cannot
  // overflow before the range check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

std::string cut(std::string_view field) { return std::string(field.substr(0, kFieldMax)); }

}  // namespace

bool isDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t digits = 0;
    uint32_t value = 0;
    // Taking a fourth digit lets the check below refuse "1234", while the limit keeps value from
    // overflowing on a long run of digits.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

std::optional<IAmAnswer> parseIAm(std::string_view datagram) {
  datagram = datagram.substr(0, kAnswerBuffer);
  if (auto zero = datagram.find('\0'); zero != std::string_view::npos) datagram = datagram.substr(0, zero);
  if (datagram.substr(0, kAnswerTag.size()) != kAnswerTag) return std::nullopt;
  // Guards the substr below: for a datagram that is just the 10-character tag, position 11 would
  // lie past the end and throw.
  if (datagram.size() <= kAnswerTag.size()) return std::nullopt;
  const auto fields = splitFields(datagram.substr(kAnswerTag.size() + 1));
  if (fields.size() < 6) return std::nullopt;
  IAmAnswer answer;
  if (!isDottedIpv4(fields[0])) return std::nullopt;
  answer.address = std::string(fields[0]);
  // Ports are checked for 32 bits only, so a value above 65535 gets through; the user of the
  // answer must check the range before narrowing it.
  if (!parseNumber(fields[1], &answer.ipPort) || !parseNumber(fields[2], &answer.tkPort)) {
    return std::nullopt;
  }
  answer.serialNumber = cut(fields[3]);
  answer.deviceName = cut(fields[4]);
  answer.state = cut(fields[5]);
  return answer;
}

}  // namespace netdisc
