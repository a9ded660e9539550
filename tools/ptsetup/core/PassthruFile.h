// The Linux J2534 discovery file (tools/PassthruJson.h) of one maker device:
// NAME = the device key name (PassThruOpen opens the key by it), VENDOR =
// its "Vendor", FUNCTION_LIB = its "FunctionLibrary" when that is an
// absolute path to an existing file, else the passthru32.so installed beside
// this program (../lib/). The protocols are the SAE J2534-1 protocol values
// of the device key ("CAN"=dword:1, ...) when it has any, else every
// protocol passthru32.so carries.
#pragma once

#include <string>

#include "tools/PassthruJson.h"

namespace ptsetup {

// nullopt with *error when the key is missing or no library can be named.
std::optional<tools::passthru::DeviceEntry> passthruEntry(const std::string& keyName, std::string* error);

// Writes or updates the device's file in folder; returns its path, "" with *error.
std::string writePassthruFile(const std::string& keyName, const std::string& folder, std::string* error);

}  // namespace ptsetup
