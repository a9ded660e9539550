// HwSwInfo: the 62-byte identification record of a box, filled by a data link
// layer during its start and copied out by GetHwSwInfo. Little-endian fields.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct HwSwInfo {
  uint16_t reserved0;         // not interpreted
  uint16_t reserved1;         // not interpreted
  uint32_t serialNumber;      // offset 4
  char textArea[14];          // offset 8; running version text from offset 13 (textArea[5])
  char name1[16];             // offset 22, zero-terminated
  char name2[16];             // offset 38, zero-terminated
  uint32_t productionDate;    // offset 54
  uint16_t firmwareCode;      // offset 58
  uint16_t firmwareVersion;   // offset 60: high byte major, low byte minor
};
#pragma pack(pop)

static_assert(sizeof(HwSwInfo) == 62, "HwSwInfo is 62 bytes");
