/*
 * Turns the device keys of the local machine hive into DeviceSlot structs, and derives a device's
 * page from its key name alone. loadDevices() walks the sub-keys once, filters them by name length
 * and vendor, and copies out the values it finds, so later edits work on the slots and not on open
 * keys.
 */
#include "DeviceTable.h"

#include <algorithm>
#include <cctype>

#include "platform/registry.h"

namespace ptsetup {
namespace {

using plat::reg::Key;
using plat::reg::Root;

constexpr size_t kMaxKeyName = 200;
constexpr size_t kMaxText = 99;  // a 100-byte buffer and its terminator

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::optional<std::string> text(const Key& key, const char* name) {
  auto value = key.getString(name);
  // Cuts longer text to its first 99 bytes instead of dropping the value.
  if (value && value->size() > kMaxText) value->resize(kMaxText);
  return value;
}

}  // namespace

std::vector<DeviceSlot> loadDevices() {
  std::vector<DeviceSlot> slots;
  auto root = Key::open(Root::LocalMachine, kDevicesKey);
  if (!root) return slots;
  for (const std::string& name : root->subKeyNames()) {
    // Counts accepted slots, so keys of other vendors do not use up the ten places.
    if (slots.size() == kMaxDevices) break;
    if (name.size() > kMaxKeyName) continue;
    auto device = root->openSub(name);
    if (!device) continue;
    auto vendor = text(*device, "Vendor");
    if (!vendor || lower(*vendor) != lower(kVendor)) continue;
    DeviceSlot slot;
    slot.keyName = name;
    // Without this sub-key the slot is still added, with its connection values missing.
    if (auto parameter = device->openSub("Parameter")) {
      slot.hasParameterKey = true;
      slot.comPort = parameter->getDword("ComPort");
      slot.baudrate = parameter->getDword("Baudrate");
      slot.serialBlockSize = parameter->getDword("SerialBlockSize");
      slot.ipPort = parameter->getDword("IP Port");
      slot.tkPort = parameter->getDword("Tk Port");
      slot.ipType = parameter->getDword("IP Type");
      slot.ipAddress = text(*parameter, "IP Address");
      slot.serialNumber = text(*parameter, "Serialnumber");
      slot.deviceName = text(*parameter, "Devicename");
      slot.interface = text(*parameter, "Interface");
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

Page pageFor(const std::string& keyName) {
  if (keyName == kScoutKey) return Page::Network;
  if (keyName == kSlimKey) return Page::SlimKV;
  // Also the page for an empty name, which the dialog passes when it has no device.
  return Page::Serial;
}

bool isBluetoothDevice(const std::string& keyName) { return keyName == kBluetoothKey; }

}  // namespace ptsetup
