// UserSettings: a program's own settings in the user's registry hive
// (HKEY_CURRENT_USER), under "Software\<company>\<program>\<section>", the
// place a Windows program's profile keeps them.
//
// Reads never throw: a missing key or value, a value of another type or a
// hive that does not parse give the default. write*() return false (and
// leave the hive as it was) when the hive cannot be written.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

inline constexpr const char* kCompany = "Dravik Quarvo GmbH";

class UserSettings {
 public:
  UserSettings(std::string program, std::string section, std::string company = kCompany);
  // Settings kept directly under keyPath ("Software\\<company>\\<program>").
  static UserSettings atKey(std::string keyPath);

  uint32_t readDword(const std::string& value, uint32_t fallback) const;
  std::string readString(const std::string& value, const std::string& fallback) const;
  bool writeDword(const std::string& value, uint32_t data) const;
  bool writeString(const std::string& value, const std::string& data) const;

  const std::string& keyPath() const { return path_; }

 private:
  UserSettings() = default;
  std::string path_;
};

}  // namespace tools
