/*
 * Builds the discovery file entry of one device from its registry key and writes it to a folder.
 * passthruEntry() reads the key afresh, so values applied to the registry earlier are what it
 * sees. writePassthruFile() passes the entry on and reports failure as an empty path.
 */
#include "PassthruFile.h"

#include <filesystem>

#include "DeviceTable.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace ptsetup {
namespace {

using plat::reg::Key;
using plat::reg::Root;

bool isFile(const std::string& path) {
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string installedLibrary() {
  namespace fs = std::filesystem;
  // The address of this function identifies the module it is linked into; from /opt/x/bin/ptsetup
  // the result is /opt/x/lib/passthru32.so.
  const fs::path self = plat::modulePath(reinterpret_cast<const void*>(&installedLibrary));
  const fs::path lib = (self.parent_path().parent_path() / "lib" / "passthru32.so").lexically_normal();
  return isFile(lib.string()) ? lib.string() : std::string();
}

}  // namespace

std::optional<tools::passthru::DeviceEntry> passthruEntry(const std::string& keyName, std::string* error) {
  try {
    auto key = Key::open(Root::LocalMachine, std::string(kDevicesKey) + "\\" + keyName);
    if (!key) {
      if (error) *error = "no device key '" + keyName + "'";
      return std::nullopt;
    }
    tools::passthru::DeviceEntry entry;
    entry.name = keyName;
    entry.vendor = key->getString("Vendor").value_or(kVendor);
    const std::string library = key->getString("FunctionLibrary").value_or("");
    // A relative path is not tried, even if it would resolve from the current folder.
    entry.functionLib = !library.empty() && library.front() == '/' && isFile(library) ? library : installedLibrary();
    if (entry.functionLib.empty()) {
      if (error) *error = "device key '" + keyName + "' names no J2534 library on this PC";
      return std::nullopt;
    }
    for (std::string_view protocol : tools::passthru::kProtocolKeys) {
      // A protocol value of 0 counts the same as a missing one.
      if (key->getDword(protocol).value_or(0) != 0) entry.protocols.emplace_back(protocol);
    }
    if (entry.protocols.empty()) {
      entry.protocols.assign(tools::passthru::kProtocolKeys.begin(), tools::passthru::kProtocolKeys.end());
    }
    return entry;
  } catch (const plat::reg::RegistryError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string writePassthruFile(const std::string& keyName, const std::string& folder, std::string* error) {
  auto entry = passthruEntry(keyName, error);
  // passthruEntry() has already filled *error here.
  if (!entry) return {};
  if (!tools::passthru::writeDevice(*entry, folder, error)) return {};
  return folder + "/" + tools::passthru::fileNameFor(keyName);
}

}  // namespace ptsetup
