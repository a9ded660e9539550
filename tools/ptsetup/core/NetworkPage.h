// The network page's model: what a slot shows, the port range check, and
// the values an Apply takes from the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DeviceTable.h"

namespace ptsetup {

struct NetworkEdit {
  IpType ipType = IpType::ByAddress;
  std::string ipAddress;
  uint32_t ipPort = 0;
  uint32_t tkPort = 0;
  std::string serialNumber;
  std::string deviceName;
};

// The slot's values, with "" and 0 for the missing ones and By address for
// a missing or unknown IP type.
NetworkEdit networkView(const DeviceSlot& slot);

// A port field: decimal 0..65535 (surrounding blanks allowed); nullopt otherwise.
std::optional<uint32_t> parsePort(const std::string& text);

// The page's values become the slot's; a value the slot never had stays
// missing while the page leaves it empty (or 0), so Apply never invents one.
void applyNetworkEdit(DeviceSlot& slot, const NetworkEdit& edit);

}  // namespace ptsetup
