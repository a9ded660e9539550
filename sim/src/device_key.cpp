/*
 * Registers the box as a device in the registry, under a key named after it, and works out a
 * library directory from a program's path. writeDeviceKey fills the device key and its "Parameter"
 * subkey from both structures, and turns a standard exception on the way into a false result with
 * its text.
 */
#include "boxsim/device_key.h"

#include <exception>
#include <filesystem>

#include "platform/registry.h"

namespace boxsim {

namespace fs = std::filesystem;

std::string deviceKeyPath(const DeviceKey& key) {
  return "Software\\PassThruSupport.04.04\\" + key.name;
}

bool writeDeviceKey(const BoxConfig& config, const DeviceKey& key, std::string* error) {
  // A listener on every address is reached on the loopback address.
  const std::string address =
      key.address == "0.0.0.0" || key.address.empty() ? "127.0.0.1" : key.address;
  const fs::path dir(key.libraryDir);
  try {
    auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine, deviceKeyPath(key));
    device.setString("FunctionLibrary", (dir / "passthru32.so").lexically_normal().string());
    device.setString("Vendor", config.manufacturer);
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "DEFAULT");
    parameter.setString("Data Link Layer", (dir / "linknet.so").lexically_normal().string());
    parameter.setString("IP Address", address);
    parameter.setDword("Tk Port", key.port);
    parameter.setString("BC", std::to_string(config.boardNumber));
    parameter.setString("Serialnumber", std::to_string(config.serialNumber));
    parameter.setString("Devicename", config.hardwareName);
    return true;
  } catch (const std::exception& e) {  // RegistryError, invalid_argument
    if (error != nullptr) *error = e.what();
    return false;
  }
}

std::string libraryDirBeside(const std::string& programPath) {
  if (programPath.empty()) return {};
  // The ".." is resolved on the text alone, without looking at the disk: "/opt/box/bin/sim" gives
  // "/opt/box/lib". A bare "sim" gives "../lib", which depends on the working directory.
  return (fs::path(programPath).parent_path() / ".." / "lib").lexically_normal().string();
}

}  // namespace boxsim
