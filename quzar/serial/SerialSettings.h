// The library's settings in HKEY_LOCAL_MACHINE under
// "SOFTWARE\Dravik QUARVO GmbH\Quzar\Interfaces\QZN4quo_", all read as
// strings (numbers as decimal text; a DWORD is taken too), and the choice of
// the firmware file from the open request.
#pragma once

#include <cstdint>
#include <string>

namespace quzarserial {

inline constexpr const char* kInterfaceKey = "SOFTWARE\\Dravik QUARVO GmbH\\Quzar\\Interfaces\\QZN4quo_";

struct SerialSettings {
  std::string shortFirmwareName;  // takes precedence over the request's
  uint32_t comSpeed = 115200;
  uint32_t delayAfterDtrMs = 0;
  bool resetByLines = false;  // UseDTR_RTS_AsPortyReset
  std::string dialString;

  // Missing key or values leave the defaults. Never throws.
  static SerialSettings read();
};

// What the firmware name selects.
struct FirmwareChoice {
  std::string text;          // non-empty: the open fails with it
  std::string name;          // the name used
  std::string file;          // empty: no firmware file ("NO_FW")
  bool threadsWanted = true;  // false for "SP_NQZ"
};

// name: the registry's name when not empty, else the request's; fileName:
// the request's firmware file name (for "SPECIAL" and "SP_NQZ").
FirmwareChoice chooseFirmware(const std::string& registryName, const std::string& requestName,
                              const std::string& fileName);

// The standard firmware file ("QUO_CL21.H86"), which is checked for running
// firmware before it is downloaded.
inline constexpr const char* kStandardFirmware = "QUO_CL21.H86";

// Characters sent to the modem: "^X" is the control character X & 0x1F; a
// "^" at the very end stands for itself.
std::string dialBytes(const std::string& dialString);

}  // namespace quzarserial
