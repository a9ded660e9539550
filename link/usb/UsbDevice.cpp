/*
 * Matches present devices by product and serial number, both taken from fixed positions of the
 * instance identifier, and opens the first fit through the driver. open() searches the one
 * interface class set beforehand and remembers where permission was refused. findDevice reads the
 * wanted products from the registry and tries the classes each can appear under; a handle it opens
 * serves only as proof and is closed at once.
 */
#include "UsbDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "UsbSettings.h"
#include "link/Trace.h"
#include "platform/devices.h"
#include "link/ErrorCodes.h"
#include "platform/registry.h"

namespace linkusb {

namespace {

constexpr std::string_view kBootPortPath = "\\\\.\\KvBootPort";

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
  return r;
}

// The run of decimal digits from position 22 of an instance identifier.
uint32_t serialOfInstanceId(std::string_view id) {
  // "USB\VID_xxxx&PID_xxxx\" fills positions 0 to 21, so the serial starts at 22: "00004711" gives
  // 4711. A short identifier or a leading letter gives 0. Capping at 0xFFFFFFFF after each digit
  // keeps the next multiplication within 64 bits.
  uint64_t v = 0;
  for (size_t i = 22; i < id.size() && std::isdigit(static_cast<unsigned char>(id[i])); ++i)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(id[i] - '0'), 0xFFFFFFFFull);
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string_view classGuid(DeviceClass c) {
  switch (c) {
    case DeviceClass::A: return plat::dev::kClassA;
    case DeviceClass::B: return plat::dev::kClassB;
    case DeviceClass::C: return plat::dev::kClassC;
  }
  return plat::dev::kClassA;
}

DeviceHandle CUsbDevice::open(uint32_t productId, std::string_view serialText) {
  // 0 stands for any serial, so a selector without a leading number takes the first box of the
  // product.
  const uint32_t wanted = serialFromSelector(serialText);
  deniedLocation_.clear();
  for (const auto& d : plat::dev::enumerate(classGuid(class_))) {
    const std::string id = upper(d.instanceId);
    if (productId != 0 && productOfInstanceId(id) != productId) continue;
    // Without permission the serial number cannot be read, so such a box
    // might be the one asked for: remember it for the error.
    if (d.accessDenied) {
      // The first refused box is the one reported; the search goes on, as a later one may open.
      if (deniedLocation_.empty()) deniedLocation_ = d.location;
      linklayer::trace("USB box at %s: no permission to open it (see the udev rule %s)\n",
                       d.location.c_str(), kUdevRuleName);
      continue;
    }
    if (wanted != 0 && serialOfInstanceId(id) != wanted) continue;
    // The first box that fits decides: if it has no path or does not open, no further one is
    // tried.
    if (d.interfacePath.empty()) return nullptr;
    uint32_t error = 0;
    auto file = tkv::createFile(d.interfacePath, &error);
    if (!file) {
      linklayer::trace("CreateFile(%s) failed --> GetLastError() %u: %s\n", d.interfacePath.c_str(),
                       static_cast<unsigned>(error), plat::dev::lastOpenErrorText().c_str());
      // Access denied also stands for "another host has it"; the system's
      // text tells a missing permission apart.
      if (error == tkv::kErrorAccessDenied &&
          lower(plat::dev::lastOpenErrorText()).find("permission") != std::string::npos)
        deniedLocation_ = d.location;
      return nullptr;
    }
    lastPath_ = d.interfacePath.size() > 4 ? d.interfacePath.substr(4) : std::string();
    return DeviceHandle(std::move(file));
  }
  return nullptr;
}

DeviceHandle openBootPort() {
  uint32_t error = 0;
  auto file = tkv::createFile(kBootPortPath, &error);
  return file ? DeviceHandle(std::move(file)) : nullptr;
}

uint32_t findDevice(const char* keyPath, const char* selector) noexcept {
  try {
    if (keyPath == nullptr) return kNotFound;
    auto device = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath);
    if (!device) return kNotFound;
    auto parameter = device->openSub("Parameter");
    if (!parameter) return kNotFound;
    std::optional<uint32_t> product = parameter->getDword("USB Device");
    std::vector<uint32_t> list;
    // The list is read only when there is no single "USB Device". At most 40 bytes count, which is
    // ten ids, and an incomplete last id is ignored: 10 bytes give two.
    if (!product) {
      auto v = parameter->value("USB Devices");
      if (!v) return kNotFound;
      for (size_t i = 0; i + 4 <= std::min<size_t>(v->data.size(), 40); i += 4) {
        uint32_t id;
        std::memcpy(&id, v->data.data() + i, 4);
        list.push_back(id);
      }
    }
    std::string serial = selector ? selector : "";
    bool denied = false;

    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X", plat::dev::makerVendorId());
    for (const auto& d : plat::dev::enumerate()) {
      const std::string id = upper(d.instanceId);
      // The prefix is exactly 12 characters long, and the identifier was upper-cased to match its
      // hex digits.
      if (id.compare(0, 12, prefix) != 0) continue;
      const uint32_t p = productOfInstanceId(id);
      std::vector<DeviceClass> classes;
      bool bootPort = false;
      if (p == kProductRelay || p == kProductRelay2G) {
        // An empty product differs from every p, so these boxes need the single "USB Device"
        // value. The next branch is the reverse: its boxes are accepted only from the list.
        if (product != p) continue;
        classes = {DeviceClass::A, DeviceClass::B};
      } else if (p == kProductTessel || p == kProductTesselC3) {
        if (std::find(list.begin(), list.end(), p) == list.end()) continue;
        classes = {DeviceClass::C, DeviceClass::B};
      } else if (p == kProductBootloader) {
        // A 2G waiting in its bootloader reports another product id, so it counts as the 2G. The
        // selector's serial number is not compared here.
        if (product != kProductRelay2G) continue;
        bootPort = true;
      } else {
        continue;
      }
      if (bootPort) {
        if (openBootPort()) return kFound;
        continue;
      }
      for (DeviceClass c : classes) {
        CUsbDevice usb;
        usb.setClass(c);
        if (usb.open(p, serial)) return kFound;
        // Collected over all boxes and classes, because a later one that opens still returns
        // kFound.
        denied = denied || !usb.deniedLocation().empty();
      }
    }
    // A box is there but may not be opened: say so rather than let the
    // caller fall back to another link as if there were none.
    return denied ? static_cast<uint32_t>(linklayer::code::kAccessDenied) : kNotFound;
  } catch (...) {
    // The function is noexcept, so an exception from the registry or the device list would end the
    // process if it got past this point.
    return kNotFound;
  }
}

}  // namespace linkusb
