// The co-installers' decisions as pure functions: the friendly name a box
// gets from its device instance identifier, and the answers of the class
// installer and the co-installer entries. The udev helper uses them on
// Linux; a Windows build wraps them in the setup-interface exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace install::coinst {

inline constexpr uint32_t kDifInstallDevice = 2;           // DIF_INSTALLDEVICE
inline constexpr uint32_t kErrorDiDoDefault = 0xE000020E;  // ERROR_DI_DO_DEFAULT
inline constexpr uint32_t kNoError = 0;

struct NamedProduct {
  uint16_t product;
  size_t serialLength;
  std::string_view format;  // "%s" stands for the serial text
};

inline constexpr NamedProduct kNamedProducts[] = {
    {0x0003, 6, "Relay+ KV USB (%s)"},  {0x0004, 6, "Tessel+ KV USB (%s)"},
    {0x0008, 6, "Tessel+ KV C3 USB (%s)"}, {0x0009, 6, "Slim KV USB (%s)"},
    {0x000C, 6, "Slim KV IP (%s)"},     {0x000D, 8, "Relay+ KV 2G USB (%s)"},
};

// The friendly name of a box whose instance identifier is
// "USB\VID_vvvv&PID_pppp\<serial>" (vvvv the maker's vendor id, both in
// upper case, compared case-sensitively): the product's format with the
// serial text, when the serial has the product's length and is not all
// zeros. nullopt otherwise.
std::optional<std::string> friendlyName(std::string_view instanceId, uint16_t vendorId);

// The class installer leaves every step to the system's default handling.
inline uint32_t classInstallerResult(uint32_t /*difCode*/) { return kErrorDiDoDefault; }

// The co-installer acts only on DIF_INSTALLDEVICE before the device is
// installed (no post-processing); its result is always kNoError and it never
// asks for post-processing. Returns the name to set, or nullopt to set
// nothing (also when the identifier could not be read: nullopt).
std::optional<std::string> coInstallerName(uint32_t difCode, bool postProcessing,
                                           std::optional<std::string_view> instanceId,
                                           uint16_t vendorId);

// Driver package of a Windows version for drvsetup's Windows form: folder
// below the program's folder and INF file. nullopt for every version the
// program does not serve, a non-NT platform or a failed 64-bit check.
struct DriverPackage {
  std::string_view folder;
  std::string_view inf;
};
std::optional<DriverPackage> driverPackageFor(uint32_t major, uint32_t minor, bool ntPlatform,
                                              std::optional<bool> windows64);

}  // namespace install::coinst
