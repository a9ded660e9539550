/*
 * Works out where the discovery query goes, sends it and hands out the datagrams that come back.
 * parseTarget or targetFromEnvironment supplies the Target; Query::send binds the listening port
 * and joins the group before it sends, so that answers find the socket ready. group_ records the
 * membership: as long as it is not empty, the destructor has a group to leave.
 */
#include "netdiscovery/Query.h"

#include <cstdlib>

#include "netdiscovery/Answer.h"

namespace netdisc {
namespace {

// The query: 12 characters and the terminating zero.
constexpr char kQueryText[] = "SCTKV WHO-IS";

// min is 1 for the port to send to and 0 for the listening port, where 0 has a meaning of its own.
// Five digits stay below 100000, so value cannot overflow, and *out is written only on success.
bool parsePortText(std::string_view text, uint32_t min, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < min || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool Target::multicast() const {
  if (!isDottedIpv4(address)) return false;
  const int first = std::atoi(address.c_str());
  return first >= 224 && first <= 239;
}

std::optional<Target> parseTarget(std::string_view text, std::string* error) {
  Target target;
  const size_t colon = text.find(':');
  const size_t second = colon == std::string_view::npos ? colon : text.find(':', colon + 1);
  const std::string_view address = text.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1, second - colon - 1);
  if (!isDottedIpv4(address) || !parsePortText(port, 1, &target.port)) {
    if (error) *error = "discovery target '" + std::string(text) + "' is not ADDRESS:PORT[:LISTEN]";
    return std::nullopt;
  }
  target.address = std::string(address);
  target.listenPort = target.port;
  // A second colon with nothing after it leaves an empty LISTEN, which is refused instead of
  // falling back to the port.
  if (second != std::string_view::npos && !parsePortText(text.substr(second + 1), 0, &target.listenPort)) {
    if (error) *error = "discovery target '" + std::string(text) + "': LISTEN is not a port";
    return std::nullopt;
  }
  return target;
}

Target targetFromEnvironment() {
  const char* text = std::getenv(kTargetVariable);
  if (text == nullptr || *text == '\0') return Target{};
  return parseTarget(text, nullptr).value_or(Target{});
}

std::optional<Query> Query::send(const Target& target, std::string* error) {
  std::string why;
  auto socket = plat::net::UdpSocket::bind("0.0.0.0", target.listenPort, &why);
  if (!socket) {
    if (error) *error = "Socket bind Error: " + why;
    return std::nullopt;
  }
  std::string group;
  if (target.multicast()) {
    // A box simulator on this PC is a member of the group too: keep the loop.
    if (!socket->setMulticastTtl(kMulticastTtl, &why) || !socket->setMulticastLoop(true, &why) ||
        !socket->joinMulticast(target.address, &why)) {
      if (error) *error = "Socket setoption Error: " + why;
      return std::nullopt;
    }
    group = target.address;
  }
  // The query takes over the socket and the membership before sending, so a failed send leaves the
  // group through the destructor.
  Query query(std::move(*socket), std::move(group));
  // sizeof counts the terminating zero, which is part of the query.
  if (!query.socket_.sendTo(target.address, target.port, kQueryText, sizeof kQueryText)) {
    if (error) *error = "Socket send Error: cannot send to " + target.address + ":" + std::to_string(target.port);
    return std::nullopt;
  }
  return query;
}

Query::Query(Query&& other) noexcept : socket_(std::move(other.socket_)), group_(std::move(other.group_)) {
  // A moved-from string may keep its text; cleared, it stops the other object's destructor from
  // leaving the group through a socket it has given away.
  other.group_.clear();
}

Query::~Query() {
  if (!group_.empty()) socket_.leaveMulticast(group_);
}

std::optional<plat::net::Datagram> Query::receive(uint32_t waitMs) { return socket_.receive(waitMs); }

}  // namespace netdisc
