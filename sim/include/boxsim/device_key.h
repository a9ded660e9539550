// The J2534 device key that describes a running simulator as a network box,
// as an installer would write it for a real one:
//
//   HKEY_LOCAL_MACHINE\Software\PassThruSupport.04.04\<name>
//     FunctionLibrary = <libraryDir>/passthru32.so, Vendor = the manufacturer
//     Parameter\ Interface = DEFAULT, Data Link Layer = <libraryDir>/linknet.so,
//                IP Address, Tk Port (dword), BC (the board number),
//                Serialnumber, Devicename
//
// An application (or the demo) that sets QUARVO_REGISTRY_DIR to the hive's
// folder then opens the simulator with PassThruOpen(NULL, ...).
#pragma once

#include <cstdint>
#include <string>

#include "boxsim/config.h"

namespace boxsim {

struct DeviceKey {
  std::string name = "Quarvo Simulator";  // sub-key of Software\PassThruSupport.04.04
  std::string libraryDir;                 // folder of passthru32.so and linknet.so
  std::string address = "127.0.0.1";      // where the simulator listens
  uint16_t port = 0;                      // its TCP (Tk) port
};

// The key's path below HKEY_LOCAL_MACHINE.
std::string deviceKeyPath(const DeviceKey& key);

// Creates the key, or updates its values, in the machine hive of the current
// environment (QUARVO_REGISTRY_DIR); other keys of the hive stay as they are.
// Returns false with *error (hive file and line, or the reason) when the hive
// cannot be read or written; a hive that does not parse is left untouched.
bool writeDeviceKey(const BoxConfig& config, const DeviceKey& key, std::string* error);

// The folder of the J2534 libraries next to a program in <build>/bin:
// <build>/lib. Empty when the program's own path is unknown.
std::string libraryDirBeside(const std::string& programPath);

}  // namespace boxsim
