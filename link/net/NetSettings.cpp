/*
 * Turns a key path and a selector text into the settings of a network connection. readSettings
 * judges the selector first, so a refused text raises before the registry is touched; it then
 * opens the device key and its Parameter sub-key through openParameter and insists only on the
 * values the chosen lookup needs. Registry errors leave it as link layer errors with a code and
 * text. firmwarePath shares the opening step but turns each failure into nullopt.
 */
#include "NetSettings.h"

#include <cstring>

#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "platform/registry.h"

namespace linknet {
namespace {

using plat::reg::Key;

constexpr const char* kMissingValue = "RegQueryValueEx() --> RegQueryValueEx() failed";

// A text value; the configurator stores these without a terminating zero,
// other writers with one, so the text ends at the first zero either way.
std::optional<std::string> readText(const Key& key, const char* name) {
  auto value = key.value(name);
  if (!value) return std::nullopt;
  auto text = value->asString();
  if (!text) return std::nullopt;
  if (auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  return text;
}

// Opens HKLM\<keyPath>\Parameter (and reports the device key through *device).
Key openParameter(const char* keyPath, std::optional<Key>* device) {
  const std::string path = keyPath ? keyPath : "";
  try {
    *device = Key::open(plat::reg::Root::LocalMachine, path);
    // An empty optional and a RegistryError are separate failure routes. Both end in kRegistryKey,
    // the first with the path as detail, the second with the registry's own text.
    if (!*device) {
      LINK_THROW(linklayer::code::kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", path);
    }
    auto parameter = (*device)->openSub("Parameter");
    if (!parameter) {
      LINK_THROW(linklayer::code::kRegistryKey, "RegQueryValueEx() --> RegOpenKeyEx() failed", "Parameter");
    }
    return *parameter;
  } catch (const plat::reg::RegistryError& e) {
    LINK_THROW(linklayer::code::kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", e.what());
  }
}

bool parsePort(const std::string& text, uint16_t* port) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow and one range
  // check at the end is enough. "00080" gives 80, while the six characters of "000080" are
  // refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool parseSelector(const char* selector, std::optional<SelectorOverride>* out) {
  out->reset();
  const std::string text = selector ? selector : "";
  if (text.empty() || text == "ETH" || text == "DEFAULT") return true;
  if (text.rfind("ETH:", 0) != 0) return false;
  const std::string rest = text.substr(4);
  const size_t colon = rest.find(':');
  SelectorOverride result;
  result.address = rest.substr(0, colon);
  if (result.address.empty()) return false;
  if (colon != std::string::npos) {
    uint16_t port = 0;
    if (!parsePort(rest.substr(colon + 1), &port)) return false;
    result.port = port;
  }
  *out = std::move(result);
  return true;
}

NetSettings readSettings(const char* keyPath, const char* selector) {
  std::optional<SelectorOverride> over;
  if (!parseSelector(selector, &over)) {
    LINK_THROW(linklayer::code::kOpenDevice, "StartCommunication() --> invalid selector",
               selector ? selector : "");
  }

  std::optional<Key> device;
  // openParameter returns only with device filled and raises otherwise, which is why *device can
  // be dereferenced below.
  const Key parameter = openParameter(keyPath, &device);
  NetSettings s;
  try {
    s.vendor = readText(*device, "Vendor").value_or("");
    s.serialNumber = readText(parameter, "Serialnumber").value_or("");
    s.deviceName = readText(parameter, "Devicename").value_or("");
    // The configurator's default is lookup by address.
    const uint32_t ipType = parameter.getDword("IP Type").value_or(0);
    if (ipType > static_cast<uint32_t>(Lookup::ByDeviceName)) {
      LINK_THROW(linklayer::code::kRegistryValue, "RetrieveRegistryInfo() --> unknown IP Type", "IP Type");
    }
    s.lookup = over ? Lookup::ByAddress : static_cast<Lookup>(ipType);

    if (s.lookup == Lookup::ByAddress) {
      s.address = over ? over->address : readText(parameter, "IP Address").value_or("");
      if (s.address.empty()) LINK_THROW(linklayer::code::kRegistryValue, kMissingValue, "IP Address");
      if (over && over->port) {
        s.tkPort = *over->port;
      } else {
        // Port 0 is the configurator's "not set".
        const uint32_t port = parameter.getDword("Tk Port").value_or(0);
        // A missing value was read as 0, so absent, zero and oversized ports all raise here,
        // before the cast could cut 65536 down to 0.
        if (port == 0 || port > 65535) LINK_THROW(linklayer::code::kRegistryValue, kMissingValue, "Tk Port");
        s.tkPort = static_cast<uint16_t>(port);
      }
    } else if (s.lookup == Lookup::BySerialNumber && s.serialNumber.empty()) {
      LINK_THROW(linklayer::code::kRegistryValue, kMissingValue, "Serialnumber");
    } else if (s.lookup == Lookup::ByDeviceName && s.deviceName.empty()) {
      LINK_THROW(linklayer::code::kRegistryValue, kMissingValue, "Devicename");
    }
  } catch (const plat::reg::RegistryError& e) {
    LINK_THROW(linklayer::code::kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", e.what());
  }
  return s;
}

std::optional<std::string> firmwarePath(const char* keyPath) {
  try {
    std::optional<Key> device;
    const Key parameter = openParameter(keyPath, &device);
    auto path = readText(parameter, "Firmware");
    // An empty text counts as no firmware path, so a caller that gets a value can rely on its
    // being non-empty.
    if (!path || path->empty()) return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace linknet
