// The discovery query: "SCTKV WHO-IS" and its terminating zero (13 bytes)
// to the multicast group 225.0.0.36, UDP port 1602, from a socket bound to
// port 1602 on which the boxes' answers arrive.
//
// The target is configurable so that tests run on loopback without a
// multicast route: QUARVO_DISCOVERY="ADDRESS:PORT[:LISTEN]" sends the query
// to ADDRESS:PORT (a group or a single host) and listens on LISTEN (default
// PORT; 0 = a free port, answers then come back to the query's source
// port). An unusable value is ignored (the default target is used).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace netdisc {

inline constexpr const char* kGroup = "225.0.0.36";
inline constexpr uint16_t kPort = 1602;
inline constexpr uint32_t kQuietMs = 500;  // a search ends after this long without a datagram
inline constexpr int kMulticastTtl = 64;
inline constexpr const char* kTargetVariable = "QUARVO_DISCOVERY";

struct Target {
  std::string address = kGroup;
  uint16_t port = kPort;
  uint16_t listenPort = kPort;
  bool multicast() const;  // address in 224.0.0.0/4
};

// "ADDRESS:PORT[:LISTEN]" with a dotted IPv4 address and ports 1..65535
// (LISTEN 0..65535); nullopt with *error otherwise.
std::optional<Target> parseTarget(std::string_view text, std::string* error);
// The target of $QUARVO_DISCOVERY, or the default.
Target targetFromEnvironment();

// One query and its answers. send() opens the socket (address reuse before
// the bind, so it binds while another program holds the port), joins the
// group and sets its time-to-live, and sends the query; nullopt with *error
// ("Socket bind Error: ..." and the like) on failure. The destructor leaves
// the group and closes the socket.
class Query {
 public:
  static std::optional<Query> send(const Target& target, std::string* error);
  ~Query();
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;

  // The next datagram within waitMs (any datagram, the query's own echo
  // included: parse with parseIAm). nullopt when none came. Blocks.
  std::optional<plat::net::Datagram> receive(uint32_t waitMs);

 private:
  Query(plat::net::UdpSocket socket, std::string group)
      : socket_(std::move(socket)), group_(std::move(group)) {}
  plat::net::UdpSocket socket_;
  std::string group_;  // "" when not joined
};

}  // namespace netdisc
