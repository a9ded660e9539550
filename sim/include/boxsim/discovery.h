// The network box's discovery answer: to the datagram "SCTKV WHO-IS" the box
// answers "SCTKV I-AM <ip> <ip port> <tk port> <serial> <name> <state>" to
// the asker's address at the discovery port (state "busy" while a PC is
// connected, "free" otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boxsim {

inline constexpr uint16_t kDiscoveryPort = 1602;
inline constexpr const char* kDiscoveryGroup = "225.0.0.36";

struct DiscoveryInfo {
  std::string ip;  // advertised address
  uint16_t ipPort = 0;
  uint16_t tkPort = 0;
  uint32_t serialNumber = 0;
  std::string name;
};

// The answer text (without terminating zero) for a query, or "" when the
// datagram is not a query.
std::string discoveryAnswer(const std::string& datagram, const DiscoveryInfo& info, bool busy);

class DiscoveryResponder {
 public:
  DiscoveryResponder();
  ~DiscoveryResponder();  // stop()
  // Binds address:port (0: free port), joins the group when given (failure to
  // join is not fatal: direct queries still work), answers until stop().
  // Returns the bound port, 0 with *error on failure.
  uint16_t start(const std::string& address, uint16_t port, const std::string& group,
                 DiscoveryInfo info, std::function<bool()> busy, std::string* error = nullptr);
  // Where answers go: the asker's address at this port (default: the bound
  // port, as the configurator listens on the discovery port itself).
  void setAnswerPort(uint16_t port);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim
