// Writing one device's values back to its "Parameter" sub-key, and its
// Linux J2534 discovery file.
//
// Only the device the user applied is written, and only the values of the
// page that applied them (the serial page: "ComPort", "Baudrate",
// "SerialBlockSize"; the network page: "IP Port", "Tk Port", "IP Type",
// "IP Address", "Serialnumber", "Devicename"), each only when the slot holds
// it (read or edited). A device without a "Parameter" key is never written
// (nothing is created). Blocks on the hive file.
#pragma once

#include <string>

#include "DeviceTable.h"

namespace ptsetup {

enum class PageValues { Serial, Network };

struct ApplyResult {
  bool written = false;
  std::string error;           // why not (written == false)
  std::string passthruFile;    // the discovery file written ("" when not)
  std::string passthruError;   // why the discovery file was not written ("" when it was)
};

// passthruFolder: where the discovery file goes (normally ~/.passthru).
ApplyResult applyDevice(const DeviceSlot& slot, PageValues values, const std::string& passthruFolder);

}  // namespace ptsetup
