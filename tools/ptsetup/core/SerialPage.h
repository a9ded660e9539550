// The serial page's model: the COM port list, the two baud rates, the three
// modes, what a slot shows, and the values an Apply takes from the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceTable.h"

namespace ptsetup {

struct ComPortEntry {
  std::string text;     // as listed, such as "COM12"
  uint32_t number = 0;  // the digits from the first digit on (12)
};

// The ports of the serial layer's port list (QUARVO_COMPORTS_DIR entries and
// the UARTs), in ascending order of their number.
std::vector<ComPortEntry> comPorts();
// Sorts entries by number; an entry goes before the first with a larger number.
std::vector<ComPortEntry> orderPorts(const std::vector<ComPortEntry>& unordered);
// The number after the first "COM" of a port text; nullopt without one.
std::optional<uint32_t> comNumber(const std::string& portText);

inline constexpr uint32_t kBaudRates[] = {57600, 115200};
// " 57600 Baud", "115200 Baud".
std::string baudText(uint32_t baud);

enum class SerialMode { None, Normal, Safe, Bluetooth };
SerialMode modeOf(std::optional<uint32_t> blockSize);  // 64, 10, 230; None for any other
uint32_t blockSizeOf(SerialMode mode);                 // 0 for None

// What the page shows for a slot.
struct SerialView {
  int portIndex = 0;  // the entry whose number is the slot's COM port, else 0
  int baudIndex = 1;  // 0 when the slot's baud rate is 57600, else 1
  SerialMode mode = SerialMode::None;
};
SerialView serialView(const DeviceSlot& slot, const std::vector<ComPortEntry>& ports);

// What Apply takes from the page: the port (when a port is listed), the baud
// rate, and the block size when a mode is chosen.
struct SerialEdit {
  std::optional<uint32_t> comPort;
  uint32_t baudrate = 115200;
  SerialMode mode = SerialMode::None;
};
void applySerialEdit(DeviceSlot& slot, const SerialEdit& edit);

}  // namespace ptsetup
