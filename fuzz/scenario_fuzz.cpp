// The scenario parser on arbitrary text: it either fails with a line number
// or yields units whose data fit the transport's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vehicle/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boxsim::vehicle::Scenario sc;
  std::string error;
  if (!boxsim::vehicle::parseScenario(text, &sc, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& e : sc.ecus) {
    if (e.requestId == 0 || e.responseId == 0 || e.requestId > 0x1FFFFFFF) std::abort();
    for (const auto& [did, bytes] : e.dids)
      if (bytes.size() > 4092) std::abort();
    if (!e.vin.empty() && e.vin.size() != 17) std::abort();
  }
  return 0;
}
