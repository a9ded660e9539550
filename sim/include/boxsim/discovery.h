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
  std::string state;  // the state text to send; "" = "busy" or "free" by the busy test
};

// The answer text (without terminating zero) for a query, or "" when the
// datagram is not a query.
std::string discoveryAnswer(const std::string& datagram, const DiscoveryInfo& info, bool busy);

// Answers the discovery query for one box or several at once (each query
// gets one answer per box, in the order added), and can add datagrams of its
// own to every reply (malformed answers, a flood) to test the asker.
class DiscoveryResponder {
 public:
  DiscoveryResponder();
  ~DiscoveryResponder();  // stop()
  // Binds address:port (0: free port), joins the group when given (failure to
  // join is not fatal: direct queries still work), answers until stop().
  // Returns the bound port, 0 with *error on failure.
  uint16_t start(const std::string& address, uint16_t port, const std::string& group,
                 DiscoveryInfo info, std::function<bool()> busy, std::string* error = nullptr);
  // Another box answered from the same responder (callable before or after
  // start()). busy may be empty (never busy).
  void addBox(DiscoveryInfo info, std::function<bool()> busy = {});
  // A datagram sent as it is after the boxes' answers, to every query.
  void addRawAnswer(std::string datagram);
  // Each answer (and raw datagram) is sent this many times (default 1).
  void setRepeat(uint32_t times);
  // Where answers go: the asker's address at this port (default: the bound
  // port, as the configurator listens on the discovery port itself); 0 = the
  // port the query came from.
  void setAnswerPort(uint16_t port);
  // Queries answered so far.
  uint32_t queries() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Boxes and raw answers given before start().
  struct Pending;
  std::unique_ptr<Pending> pending_;
};

// A TCP listener on a free loopback port that plays a box whose answer to
// the configurator's reachability probe is wrong: Short answers with 6 bytes
// (the probe needs more), Late answers fully but only after lateMs, Silent
// reads and never answers. One connection at a time.
class ProbeServer {
 public:
  enum class Mode { Short, Late, Silent };
  ProbeServer();
  ~ProbeServer();  // stop()
  // Returns the port, 0 with *error on failure.
  uint16_t start(Mode mode, uint32_t lateMs = 3000, std::string* error = nullptr);
  uint32_t probes() const;  // connections accepted so far
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim
