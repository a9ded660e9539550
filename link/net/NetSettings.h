// The settings of a network connection: the device key's "Parameter" values
// and the Init selector.
//
// Selector (the upper-cased pName the J2534 library passes for ETH devices):
//   nullptr, "", "ETH", "DEFAULT"   the registry decides;
//   "ETH:<address>"                 connect to <address> at the registry's Tk Port;
//   "ETH:<address>:<port>"          connect to <address>:<port>.
// An address given by the selector means lookup by address whatever the
// registry's IP Type says. Any other selector is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace linknet {

// How the box is found ("IP Type").
enum class Lookup : uint32_t { ByAddress = 0, BySerialNumber = 1, ByDeviceName = 2 };

struct NetSettings {
  Lookup lookup = Lookup::ByAddress;
  std::string address;  // IP Address
  uint16_t tkPort = 0;  // Tk Port
  std::string serialNumber;
  std::string deviceName;
  std::string vendor;  // the device key's Vendor, shown as the second name
};

struct SelectorOverride {
  std::string address;
  std::optional<uint16_t> port;
};

// Parses the selector. Returns true with *out empty when the registry
// decides, true with *out set for an override, false for a refused text.
bool parseSelector(const char* selector, std::optional<SelectorOverride>* out);

// Reads the settings (raises linklayer::CErrorException -1 / -2 with the texts of
// the code table) and applies the selector (refused: -4).
NetSettings readSettings(const char* keyPath, const char* selector);

// The "Firmware" value of the key's Parameter sub-key; nullopt when the key
// or the value is missing or the hive cannot be read. Never throws.
std::optional<std::string> firmwarePath(const char* keyPath);

}  // namespace linknet
