// Finding the maker's network boxes for the configurator: the discovery
// query (netdiscovery/Query.h), the list of the boxes that answered (each box
// once, by serial number and address), and a reachability probe of each box
// that is not busy: the 6 bytes 01 00 00 00 07 02 to its Tk port, answered
// with more than 6 bytes within 2 s when it is reachable.
//
// findBoxes() blocks for a bounded time whatever the network does: answers
// are taken until 500 ms pass without a datagram, for at most
// answerPhaseMs, and at most maxBoxes boxes; then the boxes are probed in
// parallel, one connection attempt each (1 s to connect, 2 s for the
// answer). stop() is polled between waits of at most 100 ms; a stopped
// search returns what it has, unprobed boxes marked not reachable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netdiscovery/Answer.h"
#include "netdiscovery/Query.h"

namespace ptsetup {

// The list's pictures: 0 reachable, 1 busy, 2 not reachable.
enum class BoxState { Reachable = 0, Busy = 1, NotReachable = 2 };
const char* stateText(BoxState state);  // "reachable", "busy", "not reachable"

struct FoundBox {
  netdisc::IAmAnswer answer;
  BoxState state = BoxState::NotReachable;
};

struct FindLimits {
  uint32_t answerPhaseMs = 3000;
  size_t maxBoxes = 64;
  uint32_t connectMs = 1000;
  uint32_t probeAnswerMs = 2000;
};

struct FindResult {
  std::vector<FoundBox> boxes;  // in the order the answers came
  std::string error;            // why the search could not run ("" when it ran)
  uint32_t datagrams = 0;       // datagrams received (answers or not)
};

FindResult findBoxes(const netdisc::Target& target, const std::function<bool()>& stop,
                     const FindLimits& limits = {});

// The probe alone: Reachable or NotReachable.
BoxState probeBox(const std::string& address, uint32_t tkPort, const FindLimits& limits = {});

// The "Ports" column: "%u/ %u" of the IP port and the Tk port, and back.
std::string portsText(uint32_t ipPort, uint32_t tkPort);
bool parsePortsText(const std::string& text, uint32_t* ipPort, uint32_t* tkPort);

}  // namespace ptsetup
