#include "NetworkPage.h"

namespace ptsetup {

NetworkEdit networkView(const DeviceSlot& slot) {
  NetworkEdit view;
  const uint32_t type = slot.ipType.value_or(0);
  view.ipType = type <= 2 ? static_cast<IpType>(type) : IpType::ByAddress;
  view.ipAddress = slot.ipAddress.value_or("");
  view.ipPort = slot.ipPort.value_or(0);
  view.tkPort = slot.tkPort.value_or(0);
  view.serialNumber = slot.serialNumber.value_or("");
  view.deviceName = slot.deviceName.value_or("");
  return view;
}

std::optional<uint32_t> parsePort(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = begin; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

void applyNetworkEdit(DeviceSlot& slot, const NetworkEdit& edit) {
  slot.ipType = static_cast<uint32_t>(edit.ipType);
  slot.ipAddress = edit.ipAddress;
  slot.ipPort = edit.ipPort;
  slot.tkPort = edit.tkPort;
  slot.serialNumber = edit.serialNumber;
  slot.deviceName = edit.deviceName;
}

}  // namespace ptsetup
