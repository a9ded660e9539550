// The OBD protocols PTProbe scans, in scan order, with the row text the
// dialog shows.
#pragma once

#include <array>
#include <cstdint>

#include "j2534.h"

namespace ptprobe {

enum class Init { None, FiveBaud, Fast };

struct ScanEntry {
  uint32_t protocolId;
  Init init;
  uint32_t dataRate;
  uint32_t connectFlags;
  const char* name;     // short name (command line, JSON)
  const char* rowText;  // list row
};

inline constexpr size_t kRows = 7;

inline constexpr std::array<ScanEntry, kRows> kScanTable{{
    {J1850PWM, Init::None, 41600, 0, "J1850PWM", "J1850 PWM"},
    {J1850VPW, Init::None, 10400, 0, "J1850VPW", "J1850 VPW"},
    {ISO9141, Init::FiveBaud, 10400, 0, "ISO9141", "ISO9141"},
    {ISO14230, Init::Fast, 10400, 0, "ISO14230 Fast Init", "ISO14230 Fast Init"},
    {ISO14230, Init::FiveBaud, 10400, 0, "ISO14230", "ISO14230"},
    {ISO15765, Init::None, 500000, 0, "ISO15765", "ISO15765"},
    {ISO15765, Init::None, 500000, CAN_29BIT_ID, "ISO15765 29 Bit", "ISO15765 29 Bit"},
}};

inline bool isKLine(const ScanEntry& e) { return e.protocolId == ISO9141 || e.protocolId == ISO14230; }

}  // namespace ptprobe
