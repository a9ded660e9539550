/*
 * Maps interface entries between index and name, and loads or saves the user's three inputs,
 * opening the store anew on each call.
 */
#include "Settings.h"

#include <cctype>

#include "Texts.h"
#include "tools/UserSettings.h"

namespace checkup {

namespace {

tools::UserSettings store() { return tools::UserSettings::atKey(text::kSettingsKey); }

constexpr uint32_t kNotStored = 0xFFFFFFFFu;

}  // namespace

std::string interfaceName(int index) {
  if (index == 0) return "USB";
  if (index > 0 && index < kInterfaceCount) return "COM" + std::to_string(index);
  return {};
}

int interfaceIndex(const std::string& name) {
  std::string upper;
  // toupper() is undefined for most negative values, which a plain char can hold, hence the cast.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "com7" gives 7, while "COM07" and "COM21" match no entry and give -1.
  for (int i = 0; i < kInterfaceCount; ++i)
    if (upper == interfaceName(i)) return i;
  return -1;
}

TestInput Settings::load() {
  const auto s = store();
  TestInput in;
  const uint32_t index = s.readDword(text::kInterfaceSetting, kNotStored);
  // A saved -1 reads back as 0xFFFFFFFF, fails the range check and becomes 0, the USB entry.
  in.interfaceIndex = index < static_cast<uint32_t>(kInterfaceCount) ? static_cast<int>(index) : 0;
  in.ecuAddress = s.readString(text::kEcuAddressSetting, "");
  in.mode = s.readDword(text::kModeSetting, 0);
  return in;
}

bool Settings::saveInterface(int index) {
  return store().writeDword(text::kInterfaceSetting, index < 0 ? kNotStored : static_cast<uint32_t>(index));
}

bool Settings::saveEcuAddress(const std::string& value) { return store().writeString(text::kEcuAddressSetting, value); }

bool Settings::saveMode(uint32_t mode) { return store().writeDword(text::kModeSetting, mode); }

}  // namespace checkup
