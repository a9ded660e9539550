// The checkup tool's settings in the user's hive (key "SOFTWARE\Dravik
// Quarvo GmbH\Tessel+ KV Checkup") and the interface entries they index.
//
// Reads never fail (missing or mistyped values give the defaults); writes
// return false when the hive cannot be written, which callers ignore.
#pragma once

#include <cstdint>
#include <string>

namespace checkup {

// The interface entries: 0 "USB", n "COMn" for n = 1..20.
inline constexpr int kInterfaceCount = 21;
std::string interfaceName(int index);           // "" outside 0..20
int interfaceIndex(const std::string& name);    // -1 when not an entry (any case)

// What the dialog's controls hold when a test starts.
struct TestInput {
  int interfaceIndex = 0;  // -1: none selected
  std::string ecuAddress;  // hexadecimal text, as typed
  uint32_t mode = 0;       // 5-baud mode
};

struct Settings {
  // "Interface" (a dword below kInterfaceCount, else 0), "ECU Address" and
  // "5Baud Mode".
  static TestInput load();
  static bool saveInterface(int index);  // -1 is stored as 0xFFFFFFFF
  static bool saveEcuAddress(const std::string& text);
  static bool saveMode(uint32_t mode);
};

}  // namespace checkup
