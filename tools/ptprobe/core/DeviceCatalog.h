// The maker's J2534 devices registered on this PC, and loading the J2534
// library of one of them.
//
// listDevices(): the names of the sub-keys of HKEY_LOCAL_MACHINE
// "Software\PassThruSupport.04.04" whose "Vendor" is "Dravik Quarvo GmbH"
// (any case) and that have a "Name" value, in stored order; each key is
// judged on its own. Throws plat::reg::RegistryError for a hive that does
// not parse.
//
// loadDevice(): reads the key's "FunctionLibrary", which must exist and be
// one of the maker's J2534 library file names (acceptedLibraryNames(), any
// case), loads it and resolves the fourteen functions by name (a missing
// one stays nullptr). Throws DeviceLoadError whose what() is
// "Can not load: <key>" and whose reason() says why.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/PassThruApi.h"

namespace ptprobe {

inline constexpr const char* kDevicesKey = "Software\\PassThruSupport.04.04";
inline constexpr const char* kVendor = "Dravik Quarvo GmbH";

class DeviceLoadError : public std::runtime_error {
 public:
  DeviceLoadError(const std::string& key, std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct LoadedDevice {
  tools::PassThruApi api;
  std::string keyName;
  std::string keyPath;
  std::string configApplication;  // "" when the key has none
};

std::vector<std::string> listDevices();
const std::vector<std::string>& acceptedLibraryNames();
LoadedDevice loadDevice(const std::string& keyName);

}  // namespace ptprobe
