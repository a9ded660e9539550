// What PassThruOpen's pName selects: the link (it overrides the registry's
// "Interface") and the device name handed to the link library.
//   "AUTOMATIC"        USB, then RS-232
//   "COM<n>"           RS-232, device name "<n>"
//   "USB<n>"           USB, device name "<n>" as eight digits
//   "DEFAULT"          the generic link ("Data Link Layer")
//   "ETH..."           the generic link, device name the whole text
// Case does not matter; anything else (or NULL) keeps the registry's mode
// and names no device. Numbers are read as atoi reads them, but bounded to
// the int range, so any text gives a defined, short name. Never throws.
#pragma once

#include <cstdint>
#include <string>

struct NameSelection {
  uint32_t mode;           // CCommInterface::kRS232, kUSB, kDEFAULT, kETH or kAUTOMATIC
  std::string deviceName;  // "" for none
};

NameSelection selectByName(const char* pName, uint32_t registryMode);
