// What the simulated box reports about itself, and how its J2534 firmware
// decides. Defaults are documented in sim/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace boxsim {

struct BoxConfig {
  // Device object (0x03). A J2534 device key's "BC" value must list the board.
  uint8_t boardNumber = 42;
  uint8_t revision = 1;
  std::string firmwareVersion = "1.00 SIM";  // 0x06, sent zero-terminated
  uint32_t vbattMv = 12600;                  // 0x0A
  uint32_t progVoltageMv = 0;                // 0x14 until a voltage is set
  uint32_t vbattPin1 = 12600;                // 0x20
  uint8_t serialBlockSize = 64;              // 0x22 until 0x21 changes it
  uint8_t traceInfoCode = 0;                 // 0x2A Data[0]; 0 = no text
  std::string traceInfoText;                 // 0x2A text after Data[0]
  // 0x2D: the resource word is this mask ORed with the bits of the started
  // protocols (see README); the second value is sent as is.
  uint16_t usedResources = 0;
  uint16_t usedResources2 = 0;
  bool refuseProgVoltage = false;  // 0x1B answers Data[0] = 0
  // StartProtocol results by handle instead of 1 (tests: 0, 2, 3, 4 ...).
  // A result other than 1 does not start the protocol.
  std::map<uint8_t, uint8_t> startResults;

  // Identification (the link's hardware information record, discovery).
  uint32_t serialNumber = 12345678;
  std::string hardwareName = "BOXSIM";
  std::string manufacturer = "Dravik Quarvo GmbH";
  uint32_t productionDate = 2024;
  std::string deviceName = "boxsim";  // discovery answer field 5
  uint16_t ipPort = 0;                // discovery answer field 2
};

// Applies "key = value" lines (# starts a comment) to *config. Unknown keys
// and bad values are errors: returns false with *error naming the line.
// Keys are the field names above; startResults is "startResult.<handle>".
bool applyConfigText(const std::string& text, BoxConfig* config, std::string* error);
bool loadConfigFile(const std::string& path, BoxConfig* config, std::string* error);

}  // namespace boxsim
