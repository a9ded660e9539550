// InstallState: which libraries the machine hive registers for the checkup's
// tests. refresh() re-reads them; a path no longer found keeps its previous
// value (behind a cleared flag). Quzar counts as installed only when both
// the USB and the serial library are registered.
#pragma once

#include <string>

#include "Log.h"

namespace checkup {

struct InstallState {
  std::string usbLibrary;
  std::string serialLibrary;
  std::string j2534Library;
  bool quzarInstalled = false;
  bool j2534Installed = false;

  // Reads the registry and logs the two state lines and an empty line.
  void refresh(const Log& log);
};

}  // namespace checkup
