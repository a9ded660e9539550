// Network discovery answers ("SCTKV I-AM" datagrams from anyone on the
// network): parsed or refused, and what is taken stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netdiscovery/Answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto answer = netdisc::parseIAm(datagram);
  if (!answer) return 0;
  for (const std::string* field : {&answer->address, &answer->serialNumber, &answer->deviceName, &answer->state})
    if (field->size() > 79 || field->find('\0') != std::string::npos) std::abort();
  if (!netdisc::isDottedIpv4(answer->address)) std::abort();
  return 0;
}
