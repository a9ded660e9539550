/*
 * Answers install-time questions from its arguments and a constant product table alone, touching
 * no system state. The co-installer entry filters by step and phase before the name lookup builds
 * a name from the identifier. An empty result means there is nothing to set or no package to
 * offer.
 */
#include "CoInstaller.h"

#include <cstdio>

namespace install::coinst {

std::optional<std::string> friendlyName(std::string_view instanceId, uint16_t vendorId) {
  for (const auto& p : kNamedProducts) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", vendorId, p.product);
    const std::string_view head(prefix);  // 22 characters
    if (instanceId.substr(0, head.size()) != head) continue;
    // The first product that matches decides.
    const std::string_view serial = instanceId.substr(head.size());
    if (serial.size() != p.serialLength) return std::nullopt;
    if (serial.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    // Every table format must contain "%s": without it, npos + 2 wraps to 1 and the format's tail
    // is appended. Serial 012345 under product 0003 gives "Relay+ KV USB (012345)".
    const size_t at = p.format.find("%s");
    std::string name(p.format.substr(0, at));
    name += serial;
    name += p.format.substr(at + 2);
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> coInstallerName(uint32_t difCode, bool postProcessing,
                                           std::optional<std::string_view> instanceId,
                                           uint16_t vendorId) {
  if (difCode != kDifInstallDevice || postProcessing || !instanceId) return std::nullopt;
  return friendlyName(*instanceId, vendorId);
}

std::optional<DriverPackage> driverPackageFor(uint32_t major, uint32_t minor, bool ntPlatform,
                                              std::optional<bool> windows64) {
  // An unknown bitness refuses even versions that ignore it, and makes the dereference for 6.2
  // valid.
  if (!ntPlatform || !windows64) return std::nullopt;
  if (major == 5 && minor == 1) return DriverPackage{"WinXP2K3_Win7", "TkvUsb.inf"};
  if (major == 6 && minor == 0) return DriverPackage{"WinVista", "TkvUsb.inf"};
  if (major == 6 && minor == 1) return DriverPackage{"WinXP2K3_Win7", "TkvUsb.inf"};
  if (major == 6 && minor == 2)
    return *windows64 ? DriverPackage{"Win8\\amd64", "TkvUsb8.inf"} : DriverPackage{"Win8\\x86", "TkvUsb8.inf"};
  return std::nullopt;
}

}  // namespace install::coinst
