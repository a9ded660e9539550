// Finding a network box by serial number or device name through the
// discovery query (netdiscovery/Query.h) and its "SCTKV I-AM" answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "netdiscovery/Answer.h"

namespace linknet {

using netdisc::IAmAnswer;
using netdisc::parseIAm;

// Sends the query (to $QUARVO_DISCOVERY's target, normally the group) and
// returns the first answer that `matches` accepts, or nullopt when none came
// within 500 ms of silence (at most totalMs in all) or the socket could not
// be opened (*error says why). Blocks the caller.
std::optional<IAmAnswer> discover(const std::function<bool(const IAmAnswer&)>& matches,
                                  uint32_t totalMs, std::string* error);

}  // namespace linknet
