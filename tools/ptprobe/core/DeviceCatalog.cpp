/*
 * Finds the maker's J2534 devices in the registry and turns one of their keys into a loaded
 * library. listDevices supplies key names, and loadDevice takes such a name, reads the key again
 * and checks the library's path before loading it. Failures of the registry read or the load leave
 * loadDevice as DeviceLoadError, with the cause in reason().
 */
#include "DeviceCatalog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "Texts.h"
#include "platform/registry.h"

namespace ptprobe {

namespace {

using plat::reg::Key;
using plat::reg::Root;

// Length limit with three effects: a longer key name is skipped, a longer FunctionLibrary is
// refused and a longer ConfigApplication is cut.
constexpr size_t kMaxName = 260;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string canNotLoad(const std::string& key) {
  char line[400];
  std::snprintf(line, sizeof line, text::kCanNotLoad, key.c_str());
  return line;
}

}  // namespace

DeviceLoadError::DeviceLoadError(const std::string& key, std::string reason)
    : std::runtime_error(canNotLoad(key)), reason_(std::move(reason)) {}

// A missing devices key gives an empty list rather than an error.
std::vector<std::string> listDevices() {
  std::vector<std::string> names;
  auto root = Key::open(Root::LocalMachine, kDevicesKey);
  if (!root) return names;
  for (const std::string& name : root->subKeyNames()) {
    if (name.size() > kMaxName) continue;
    auto key = root->openSub(name);
    if (!key) continue;
    auto vendor = key->getString("Vendor");
    if (!vendor || lower(*vendor) != lower(kVendor)) continue;
    if (!key->value("Name")) continue;
    names.push_back(name);
  }
  return names;
}

const std::vector<std::string>& acceptedLibraryNames() {
  // This project's J2534 library, and the wrapper that may load it in its
  // place (the library accepts device keys that name either).
  static const std::vector<std::string> names{"passthru32.so", "ptshim.so"};
  return names;
}

LoadedDevice loadDevice(const std::string& keyName) {
  const std::string path = std::string(kDevicesKey) + "\\" + keyName;
  std::optional<Key> key;
  std::optional<std::string> library;
  // key and library are declared outside the try because both are used after it; key is read again
  // for ConfigApplication.
  try {
    key = Key::open(Root::LocalMachine, path);
    if (key) library = key->getString("FunctionLibrary");
  } catch (const plat::reg::RegistryError& e) {
    throw DeviceLoadError(keyName, e.what());
  }
  if (!key) throw DeviceLoadError(keyName, "no such device key");
  if (!library || library->empty()) throw DeviceLoadError(keyName, "no FunctionLibrary value");
  if (library->size() > kMaxName) throw DeviceLoadError(keyName, "FunctionLibrary is too long");

  // With ec passed, a file system error makes the test false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*library, ec)) throw DeviceLoadError(keyName, *library + " does not exist");
  // Just the file name is compared, in lower case, so /opt/a/PassThru32.SO matches passthru32.so.
  const std::string file = lower(std::filesystem::path(*library).filename().string());
  const auto& accepted = acceptedLibraryNames();
  if (std::find(accepted.begin(), accepted.end(), file) == accepted.end()) {
    throw DeviceLoadError(keyName, *library + " is not a J2534 library of this maker");
  }
  try {
    LoadedDevice device{tools::PassThruApi::load(*library, tools::PassThruApi::Exports::AllowMissing),
                        keyName, path, {}};
    // An unreadable ConfigApplication leaves the field empty and the device still loads.
    try {
      std::string app = key->getString("ConfigApplication").value_or("");
      if (app.size() > kMaxName) app.resize(kMaxName);
      device.configApplication = app;
    } catch (const plat::reg::RegistryError&) {
    }
    return device;
  } catch (const tools::PassThruLoadError& e) {
    throw DeviceLoadError(keyName, e.what());
  }
}

}  // namespace ptprobe
