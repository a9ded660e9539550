#include "Discovery.h"

#include <algorithm>
#include <vector>

#include "platform/net.h"
#include "platform/time.h"

namespace linknet {
namespace {

constexpr std::string_view kAnswerTag = "SCTKV I-AM";
constexpr size_t kAnswerBuffer = 512;
constexpr size_t kFieldMax = 79;
// The query: 12 characters and the terminating zero.
constexpr char kQuery[] = "SCTKV WHO-IS";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    if (pos > start) fields.push_back(text.substr(start, pos - start));
  }
  return fields;
}

bool parseNumber(std::string_view text, uint32_t* out) {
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

std::optional<IAmAnswer> parseIAm(std::string_view datagram) {
  datagram = datagram.substr(0, kAnswerBuffer);
  if (auto zero = datagram.find('\0'); zero != std::string_view::npos) datagram = datagram.substr(0, zero);
  if (datagram.substr(0, kAnswerTag.size()) != kAnswerTag) return std::nullopt;
  if (datagram.size() <= kAnswerTag.size()) return std::nullopt;
  const auto fields = splitFields(datagram.substr(kAnswerTag.size() + 1));
  if (fields.size() < 6) return std::nullopt;
  IAmAnswer answer;
  answer.address = cut(fields[0]);
  if (!parseNumber(fields[1], &answer.ipPort) || !parseNumber(fields[2], &answer.tkPort)) {
    return std::nullopt;
  }
  answer.serialNumber = cut(fields[3]);
  answer.deviceName = cut(fields[4]);
  answer.state = cut(fields[5]);
  return answer;
}

std::optional<IAmAnswer> discover(const std::function<bool(const IAmAnswer&)>& matches,
                                  uint32_t totalMs, std::string* error) {
  auto receiver = plat::net::UdpSocket::bind("0.0.0.0", kDiscoveryPort, error);
  if (!receiver) return std::nullopt;
  if (!receiver->joinMulticast(kDiscoveryGroup)) {
    if (error) *error = "cannot join the discovery group";
    return std::nullopt;
  }
  auto sender = plat::net::UdpSocket::bind("0.0.0.0", 0, error);
  if (!sender) return std::nullopt;
  if (!sender->sendTo(kDiscoveryGroup, kDiscoveryPort, kQuery, sizeof kQuery)) {
    if (error) *error = "cannot send the discovery query";
    return std::nullopt;
  }
  const uint32_t start = plat::tickMs();
  for (;;) {
    const uint32_t spent = plat::tickMs() - start;
    if (spent >= totalMs) break;
    const uint32_t wait = std::min(kDiscoveryQuietMs, totalMs - spent);
    auto datagram = receiver->receive(wait);
    if (!datagram) break;  // quiet for the whole wait
    auto answer = parseIAm(datagram->data);
    if (answer && matches(*answer)) return answer;
  }
  if (error) *error = "no matching answer";
  return std::nullopt;
}

}  // namespace linknet
