/*
 * Reads and writes a program's settings under one key of the current user's registry. Failures do
 * not reach the caller as exceptions: reads return the fallback and writes return false.
 */
#include "tools/UserSettings.h"

#include <stdexcept>

#include "platform/registry.h"

namespace tools {

using plat::reg::Key;
using plat::reg::Root;

UserSettings::UserSettings(std::string program, std::string section, std::string company)
    : path_("Software\\" + company + "\\" + program + "\\" + section) {}

UserSettings UserSettings::atKey(std::string keyPath) {
  UserSettings s;
  s.path_ = std::move(keyPath);
  return s;
}

uint32_t UserSettings::readDword(const std::string& value, uint32_t fallback) const {
  try {
    // The fallback covers three cases: the key is absent, the value is absent, or the registry
    // call throws.
    if (auto key = Key::open(Root::CurrentUser, path_)) return key->getDword(value).value_or(fallback);
  } catch (const std::exception&) {
  }
  return fallback;
}

std::string UserSettings::readString(const std::string& value, const std::string& fallback) const {
  try {
    if (auto key = Key::open(Root::CurrentUser, path_)) return key->getString(value).value_or(fallback);
  } catch (const std::exception&) {
  }
  return fallback;
}

bool UserSettings::writeDword(const std::string& value, uint32_t data) const {
  try {
    // Uses create rather than open, so the first write does not depend on the key being there
    // already.
    Key::create(Root::CurrentUser, path_).setDword(value, data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool UserSettings::writeString(const std::string& value, const std::string& data) const {
  try {
    Key::create(Root::CurrentUser, path_).setString(value, data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tools
