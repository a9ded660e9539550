// The discovery files of Linux J2534 applications: one JSON object per
// device in ~/.passthru/, for example
//
//   {
//       "NAME": "Dravik QUARVO - Scout KV",
//       "VENDOR": "Dravik Quarvo GmbH",
//       "FUNCTION_LIB": "/opt/quarvo/lib/passthru32.so",
//       "J1850VPW": true,
//       "CAN": true,
//       ...
//   }
//
// An application lists the files, shows NAME, loads FUNCTION_LIB with
// dlopen and passes NAME to PassThruOpen. Every other member whose value is
// true names a protocol (SAE J2534-1 protocol names) the device supports.
//
// No function throws, none shows UI; failures return false / nullopt with
// the reason in *error. All block on file I/O only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::passthru {

// The SAE J2534-1 protocols, in the order they are written. A device entry
// writes each of them, true or false.
inline constexpr std::array<std::string_view, 10> kProtocolKeys = {
    "J1850VPW", "J1850PWM",     "ISO9141",     "ISO14230",     "CAN",
    "ISO15765", "SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};

// A file is at most this large; larger files are not read.
inline constexpr size_t kMaxFileBytes = 64 * 1024;

struct DeviceEntry {
  std::string name;                    // "NAME": also the pName that opens it
  std::string vendor;                  // "VENDOR"
  std::string functionLib;             // "FUNCTION_LIB": absolute path of the J2534 library
  std::vector<std::string> protocols;  // members that are true (kProtocolKeys and any other)
  bool supports(std::string_view protocol) const;
};

// $HOME/.passthru (the folder applications search).
std::string defaultFolder();

// The file name of a device's entry: its NAME in lower case, every run of
// characters other than ASCII letters, digits, '+' and '_' replaced by one
// '-' (none at either end), plus ".json" ("Dravik QUARVO - Scout KV" ->
// "dravik-quarvo-scout-kv.json", "Dravik QUARVO - Relay+ KV" ->
// "dravik-quarvo-relay+-kv.json"). Never contains '/' or starts with '.';
// "" for a name without letters or digits.
std::string fileNameFor(std::string_view deviceName);

// Writes or updates the entry in folder/fileNameFor(entry.name), creating
// the folder (0755) as needed; the file is replaced atomically (mode 0644 for
// a new file). An existing file keeps the members this entry does not set,
// in their order; NAME, VENDOR, FUNCTION_LIB and the kProtocolKeys are
// rewritten, other protocols in entry.protocols are added as true.
// Refuses (false, file untouched): an empty name or vendor, a FUNCTION_LIB
// that is not an absolute path, an existing file that does not parse or
// whose NAME belongs to another device.
bool writeDevice(const DeviceEntry& entry, const std::string& folder, std::string* error);

// Reads one file. nullopt when it cannot be read, is no JSON object, or
// lacks a string NAME or FUNCTION_LIB.
std::optional<DeviceEntry> readDevice(const std::string& path, std::string* error);

// Every readable entry of the folder's *.json files, ordered by file name;
// the files that could not be read are described in *errors (may be null).
// An empty list when the folder is missing.
std::vector<DeviceEntry> readFolder(const std::string& folder, std::vector<std::string>* errors);

// Removes the device's file when its NAME is `name`. True when no file of
// that device remains (also when there was none); a file of another device
// under the same file name is left alone (false).
bool removeDevice(std::string_view name, const std::string& folder, std::string* error);

}  // namespace tools::passthru
