// What an installation writes into HKEY_LOCAL_MACHINE: the J2534 device key
// of every product with its defaults, the Quzar interface keys and the
// bootloader update tool's key. Paths in the values point into the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Layout.h"

namespace install {

inline constexpr const char* kVendor = "Dravik Quarvo GmbH";
inline constexpr const char* kJ2534Root = "Software\\PassThruSupport.04.04";

struct RegValue {
  std::string name;
  bool isDword = false;
  std::string text;    // when !isDword
  uint32_t number = 0; // when isDword
};

struct RegKey {
  std::string path;  // below HKEY_LOCAL_MACHINE
  std::vector<RegValue> values;
};

// A J2534 device as a Linux J2534 application's discovery file names it.
struct J2534Device {
  std::string keyName;       // "Dravik QUARVO - Tessel+ KV"
  std::string name;          // "Tessel+ KV"
  std::string functionLibrary;
  std::vector<std::string> protocols;  // SAE J2534-1 protocol names the device supports
};

// Every key the installation writes, parents before children.
std::vector<RegKey> machineKeys(const Layout& layout);
// The J2534 devices among them (one discovery file each).
std::vector<J2534Device> j2534Devices(const Layout& layout);

}  // namespace install
