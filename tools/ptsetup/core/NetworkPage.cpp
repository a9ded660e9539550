/*
 * Converts between a slot's optional values and the plain values of the network page.
 * networkView() fills the gaps for display, and applyNetworkEdit() undoes that on the way back by
 * telling a filled gap from a real entry.
 */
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
    // Checking after each digit keeps value far below overflow: "65536" reaches 6553, then 65536,
    // and is refused.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

namespace {

// A value the device never had stays missing while the page shows it
// untouched (empty, or 0); everything read or edited is taken.
template <class T>
void take(std::optional<T>& stored, const T& shown, const T& untouched) {
  // A missing port shown as 0 stays missing, but a stored 6000 edited to 0 becomes 0.
  if (stored || shown != untouched) stored = shown;
}

}  // namespace

void applyNetworkEdit(DeviceSlot& slot, const NetworkEdit& edit) {
  take(slot.ipType, static_cast<uint32_t>(edit.ipType), 0u);
  take(slot.ipAddress, edit.ipAddress, std::string());
  take(slot.ipPort, edit.ipPort, 0u);
  take(slot.tkPort, edit.tkPort, 0u);
  take(slot.serialNumber, edit.serialNumber, std::string());
  take(slot.deviceName, edit.deviceName, std::string());
}

}  // namespace ptsetup
