/*
 * Reads a connection's settings from the registry key's Parameter subkey and turns them into a
 * product id, a serial text, file paths and flags. A product list is settled by looking at the
 * attached devices, and relative placement of the library decides which folder the firmware is
 * taken from. The parsing helpers work without the registry and are also used when devices are
 * searched and opened. A missing key or required value leaves as an exception carrying the
 * registry error code.
 */
#include "UsbSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Products.h"
#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "platform/devices.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace linkusb {

namespace {

constexpr size_t kMaxPathText = 260;
constexpr size_t kMaxProductList = 40;  // bytes of "USB Devices"

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Folders compare with either separator and without regard to case.
std::string folderKey(std::string_view folder) {
  std::string r = lower(folder);
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

std::optional<std::string> text(const plat::reg::Key& key, const char* name) {
  auto v = key.getString(name);
  // The limit of 260 includes a terminator, so a text of 300 characters is cut to 259.
  if (v && v->size() >= kMaxPathText) v->resize(kMaxPathText - 1);
  return v;
}

std::vector<uint32_t> productList(const plat::reg::Key& key) {
  std::vector<uint32_t> list;
  auto v = key.value("USB Devices");
  if (!v) return list;
  // Whole ids only: 10 bytes give two, and 48 bytes are capped at 40 and give ten.
  size_t n = std::min(v->data.size(), kMaxProductList) / 4;
  for (size_t i = 0; i < n; ++i) {
    uint32_t id;
    std::memcpy(&id, v->data.data() + 4 * i, 4);
    list.push_back(id);
  }
  return list;
}

std::vector<std::string> presentInstanceIds() {
  std::vector<std::string> ids;
  for (const auto& d : plat::dev::enumerate()) ids.push_back(d.instanceId);
  return ids;
}

}  // namespace

std::string resolveFilePath(std::string_view value, std::string_view libraryFolder) {
  // The library's folder replaces the value's folder when it is a direct subfolder of it whose
  // name starts with '+'. For "C:\App\fw.bin" and "c:/app/+x/" the rest is "+x/", with one
  // separator, so the result is "c:/app/+x/fw.bin"; "+x/y/" has two and changes nothing.
  // libraryFolder must end in a separator. The lower-cased keys serve the comparison only, and the
  // result keeps the original spelling.
  size_t cut = value.find_last_of("/\\");
  std::string_view folder = cut == std::string_view::npos ? std::string_view() : value.substr(0, cut + 1);
  std::string_view file = cut == std::string_view::npos ? value : value.substr(cut + 1);
  const std::string d = folderKey(folder);
  const std::string l = folderKey(libraryFolder);
  if (l.size() >= d.size() && l != d && l.compare(0, d.size(), d) == 0) {
    std::string_view rest = std::string_view(l).substr(d.size());
    if (!rest.empty() && rest.front() == '+' && std::count_if(rest.begin(), rest.end(), isSeparator) == 1)
      return std::string(libraryFolder) + std::string(file);
  }
  return std::string(folder) + std::string(file);
}

std::string formatDeviceId(std::string_view text, uint32_t productId) {
  // Leading digits only: "4711" becomes "004711", or "00004711" for the 2G, "47a1" becomes
  // "000047" and an empty text all zeros. The width is a minimum, so a longer number keeps its
  // digits.
  uint64_t v = 0;
  for (size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFFFFFFull);
  char out[16];
  std::snprintf(out, sizeof out, productId == kProductRelay2G ? "%08u" : "%06u", static_cast<unsigned>(v));
  return out;
}

uint32_t serialFromSelector(std::string_view text) {
  // Skips any run of the characters U, S, B and ':', so "USB:4711" gives 4711. Lower-case
  // "usb:4711" is not skipped and gives 0, which the search takes as any serial. strchr also finds
  // the terminator, hence the extra test for '\0'.
  size_t i = 0;
  while (i < text.size() && std::strchr("USB:", text[i]) != nullptr && text[i] != '\0') ++i;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFFFFFFull);
  return static_cast<uint32_t>(v);
}

uint32_t productOfInstanceId(std::string_view instanceId) {
  // The four hex digits after "PID_" sit at positions 17 to 20, so 21 characters are needed;
  // "001F" gives 31. The failure value cannot be mistaken for a product, as four digits reach
  // 0xFFFF at most.
  if (instanceId.size() < 21) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (char c : instanceId.substr(17, 4)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0xFFFFFFFFu;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                  : std::tolower(c) - 'a' + 10);
  }
  return v;
}

uint32_t firstAttachedProduct(const std::vector<uint32_t>& products,
                              const std::vector<std::string>& instanceIds, uint16_t vendorId) {
  // The devices form the outer loop, so with several boxes attached their enumeration order
  // decides and not the order of the list.
  for (const auto& id : instanceIds) {
    const std::string have = lower(id);
    for (uint32_t p : products) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "usb\\vid_%04x&pid_%04x", vendorId, p & 0xFFFFu);
      if (have.compare(0, std::strlen(prefix), prefix) == 0) return productOfInstanceId(id);
    }
  }
  return 0xFFFFFFFFu;
}

std::string ownLibraryFolder() {
  // The address of this function lies inside the library, so the path found is the library's and
  // not the host program's. The final separator is kept because resolveFilePath relies on it.
  std::string self = plat::modulePath(reinterpret_cast<const void*>(&ownLibraryFolder));
  size_t cut = self.find_last_of('/');
  return cut == std::string::npos ? std::string() : self.substr(0, cut + 1);
}

UsbSettings readUsbSettings(const std::string& keyPath, const char* selector,
                            const std::string& libraryFolder) {
  using linklayer::code::kRegistryKey;
  using linklayer::code::kRegistryValue;
  UsbSettings s;
  std::optional<plat::reg::Key> device, parameter;
  try {
    device = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath);
    if (!device) LINK_THROW(kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", keyPath);
    parameter = device->openSub("Parameter");
    if (!parameter) LINK_THROW(kRegistryKey, "RegQueryValueEx() --> RegOpenKeyEx() failed", "Parameter");

    // The product decides the width of DeviceId, so it is read first.
    if (auto id = parameter->getDword("USB Device")) {
      // A single "USB Device" wins over the list. With neither value the product id keeps its
      // default.
      s.productId = *id;
    } else if (parameter->value("USB Devices")) {
      s.productId = firstAttachedProduct(productList(*parameter), presentInstanceIds(),
                                         plat::dev::makerVendorId());
    }

    if (selector == nullptr || *selector == '\0') {
      auto id = text(*parameter, "DeviceId");
      s.deviceId = id ? formatDeviceId(*id, s.productId)
                      : (s.productId == kProductRelay2G ? "00000000" : "000000");
    } else {
      // Kept as given, prefix included; serialFromSelector takes the number out when the box is
      // opened.
      s.deviceId = selector;
    }

    auto firmware = text(*parameter, "Firmware");
    if (!firmware) LINK_THROW(kRegistryValue, "RegQueryValueEx() --> RegQueryValueEx() failed", "Firmware");
    s.firmwareFile = resolveFilePath(*firmware, libraryFolder);
    if (auto bl = text(*parameter, "BLUpdateFile")) s.blUpdateFile = resolveFilePath(*bl, libraryFolder);
    // Only the value 1 switches this on; a missing value or any other number counts as off.
    s.reloadFirmware = parameter->getDword("ReloadFirmware").value_or(0) == 1;
    // The value has to exist, but its content is not used here.
    if (!parameter->value("BC"))
      LINK_THROW(kRegistryValue, "RegQueryValueEx() --> RegQueryValueEx() failed", "BC");
    // Missing means 0. The range is not checked here; StartCommunication throws for values above 3
    // when it comes to use them.
    s.useFlash = parameter->getDword("UseFlash").value_or(0);
  } catch (const plat::reg::RegistryError& e) {
    // An unreadable hive is a key that cannot be opened.
    LINK_THROW(kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", e.what());
  }
  return s;
}

}  // namespace linkusb
