/*
 * Sends one query and reads datagrams until an answer is accepted, a wait passes in silence or the
 * total time is spent.
 */
#include "Discovery.h"

#include <algorithm>

#include "netdiscovery/Query.h"
#include "platform/time.h"

namespace linknet {

std::optional<IAmAnswer> discover(const std::function<bool(const IAmAnswer&)>& matches,
                                  uint32_t totalMs, std::string* error) {
  auto query = netdisc::Query::send(netdisc::targetFromEnvironment(), error);
  if (!query) return std::nullopt;
  const uint32_t start = plat::tickMs();
  for (;;) {
    // Unsigned subtraction stays right when the 32-bit tick count wraps.
    const uint32_t spent = plat::tickMs() - start;
    if (spent >= totalMs) break;
    // With totalMs 1200 and 900 spent, the wait is 300, not 500.
    const uint32_t wait = std::min(netdisc::kQuietMs, totalMs - spent);
    auto datagram = query->receive(wait);
    if (!datagram) break;  // quiet for the whole wait
    auto answer = parseIAm(datagram->data);
    if (answer && matches(*answer)) return answer;
  }
  if (error) *error = "no matching answer";
  return std::nullopt;
}

}  // namespace linknet
