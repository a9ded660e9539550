// The tool's settings in HKEY_LOCAL_MACHINE under
// "Software\Dravik Quarvo GmbH\TesselpKV-Bootloader-Update". The key is
// opened, never created (the installation makes it): without it every value
// reads as missing and nothing is written.
//
// Reads never throw (an unreadable hive reads as missing); writes return
// false when the key is missing or the hive cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace blupdate {

inline constexpr const char* kSettingsKey = "Software\\Dravik Quarvo GmbH\\TesselpKV-Bootloader-Update";
inline constexpr size_t kMaxPath = 260;

enum class Interface : uint32_t { Usb = 0, Rs232 = 1 };

class Settings {
 public:
  // non-zero: a Tessel+ KV C3, whose loader is protected, may be updated.
  uint32_t c3() const;
  // The boot image path instead of the default file (at most 260 bytes).
  std::optional<std::string> bootImagePath() const;
  // The file last chosen with the file dialog.
  std::optional<std::string> selectedFile() const;
  bool storeSelectedFile(const std::string& path) const;
  std::optional<uint32_t> comPort() const;
  // The interface as stored (any number: the caller judges it).
  std::optional<uint32_t> interface() const;
  bool storeInterface(Interface i) const;
};

}  // namespace blupdate
