/*
 * Holds the serial page's logic without any widgets. comPorts() lists and sorts the ports,
 * serialView() maps a slot to list positions and a mode, and applySerialEdit() puts the chosen
 * values back into the slot. The serial block size stands for the mode in both directions, through
 * modeOf() and blockSizeOf().
 */
#include "SerialPage.h"

#include <algorithm>

#include "platform/serial.h"

namespace ptsetup {

std::vector<ComPortEntry> orderPorts(const std::vector<ComPortEntry>& unordered) {
  std::vector<ComPortEntry> ordered;
  for (const auto& entry : unordered) {
    // The strict comparison places equal numbers after each other in the order they came.
    auto at = std::find_if(ordered.begin(), ordered.end(),
                           [&](const ComPortEntry& e) { return e.number > entry.number; });
    ordered.insert(at, entry);
  }
  return ordered;
}

std::vector<ComPortEntry> comPorts() {
  std::vector<ComPortEntry> entries;
  for (const auto& port : plat::serial::listPorts()) {
    uint32_t number = 0;
    const auto digit = std::find_if(port.name.begin(), port.name.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The bound stops after nine significant digits, so number stays at or below 999999999 and
    // fits 32 bits; a name without digits gets 0.
    for (auto it = digit; it != port.name.end() && *it >= '0' && *it <= '9' && number < 100000000; ++it) {
      number = number * 10 + static_cast<uint32_t>(*it - '0');
    }
    entries.push_back({port.name, number});
  }
  return orderPorts(entries);
}

std::optional<uint32_t> comNumber(const std::string& portText) {
  const size_t at = portText.find("COM");
  if (at == std::string::npos) return std::nullopt;
  uint32_t number = 0;
  size_t pos = at + 3, digits = 0;
  // Nine digits at most, again to stay within 32 bits; "COM12" gives 12.
  while (pos < portText.size() && portText[pos] >= '0' && portText[pos] <= '9' && digits < 9) {
    number = number * 10 + static_cast<uint32_t>(portText[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return number;
}

// The leading blank makes both texts equally long.
std::string baudText(uint32_t baud) { return baud == 57600 ? " 57600 Baud" : std::to_string(baud) + " Baud"; }

SerialMode modeOf(std::optional<uint32_t> blockSize) {
  // A missing size shows as Normal, while a stored but unknown one, such as 100, gives None.
  switch (blockSize.value_or(kNormalBlockSize)) {
    case kNormalBlockSize: return SerialMode::Normal;
    case kSafeBlockSize: return SerialMode::Safe;
    case kBluetoothBlockSize: return SerialMode::Bluetooth;
    default: return SerialMode::None;
  }
}

uint32_t blockSizeOf(SerialMode mode) {
  switch (mode) {
    case SerialMode::Normal: return kNormalBlockSize;
    case SerialMode::Safe: return kSafeBlockSize;
    case SerialMode::Bluetooth: return kBluetoothBlockSize;
    case SerialMode::None: break;
  }
  return 0;
}

SerialView serialView(const DeviceSlot& slot, const std::vector<ComPortEntry>& ports) {
  SerialView view;
  if (slot.comPort) {
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].number == *slot.comPort) {
        view.portIndex = static_cast<int>(i);
        break;
      }
    }
  }
  // A missing baud rate compares unequal to 57600 and so selects index 1.
  view.baudIndex = slot.baudrate == 57600u ? 0 : 1;
  view.mode = modeOf(slot.serialBlockSize);
  return view;
}

void applySerialEdit(DeviceSlot& slot, const SerialEdit& edit) {
  if (edit.comPort) slot.comPort = edit.comPort;
  slot.baudrate = edit.baudrate;
  // With None the stored block size stays, so an unknown size survives an Apply.
  if (edit.mode != SerialMode::None) slot.serialBlockSize = blockSizeOf(edit.mode);
}

}  // namespace ptsetup
