// The settings of QZ2kkv1u: its interface key in HKEY_LOCAL_MACHINE
// (SOFTWARE\Dravik Quarvo GmbH\Quzar\Interfaces\QZN4kv1u) and the debug
// log's time switch. Read at each open; never throws (an unreadable hive
// reads as no settings, with a note for the log).
#pragma once

#include <string>
#include <vector>

namespace qzusb {

inline constexpr const char* kInterfaceKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u";
inline constexpr const char* kQuzarKey = "Software\\Dravik Quarvo GmbH\\Quzar";

struct Settings {
  std::string home;              // folder for the firmware file and the log, with a trailing '/'
  bool filterFlowStatus = true;  // FilterOutTxFlowState
  std::string shortFirmwareName; // ShortFirmwareName (at most 16 characters)
  bool listFiles = false;        // _ListFiles: the home folder's files go into the log
  bool timePrefix = true;        // Debug Time
  // Open modes of the log probe, the new log and the firmware file. Only a
  // reading mode ("r", "rt", "rb") for the probe and the firmware file and a
  // writing mode ("w", "wt", "wb") for the new log are taken; anything else
  // keeps the default and leaves a note.
  std::string modeProbe = "r";
  std::string modeCreate = "wt";
  std::string modeHexFile = "r";
  // Values the interface key lacks although it exists ("Missing registry key").
  std::vector<std::string> missing;
  std::vector<std::string> notes;  // lines for the debug log
};

// libraryFolder: the folder of the library itself, the home folder when the
// key has no Dll value.
Settings readSettings(const std::string& libraryFolder);

}  // namespace qzusb
