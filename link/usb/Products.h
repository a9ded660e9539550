// The boxes this link drives: product identifiers, model names, the device
// interface class tried first and the width of the serial number text.
#pragma once

#include <cstdint>
#include <string_view>

namespace linkusb {

inline constexpr uint32_t kProductRelay = 3;
inline constexpr uint32_t kProductTessel = 4;
inline constexpr uint32_t kProductTesselC3 = 8;
inline constexpr uint32_t kProductRelay2G = 13;
inline constexpr uint32_t kProductBootloader = 0xF009;  // a 2G sitting in its bootloader

enum class DeviceClass { A, B, C };

struct Product {
  uint32_t id;
  std::string_view model;  // tray text
  DeviceClass firstClass;
  int serialWidth;
};

inline constexpr Product kProducts[] = {
    {kProductRelay, "Relay+ KV", DeviceClass::A, 6},
    {kProductTessel, "Tessel+ KV", DeviceClass::C, 6},
    {kProductTesselC3, "Tessel+ KV C3", DeviceClass::C, 6},
    {kProductRelay2G, "Relay+ KV 2G", DeviceClass::A, 8},
};

// nullptr for a product this link does not know.
inline const Product* findProduct(uint32_t id) {
  for (const auto& p : kProducts)
    if (p.id == id) return &p;
  return nullptr;
}

// Driver kind when a class is opened: A and C speak the kind-2 codes, B the
// older kind-1 codes; kind 0 is the bootloader device.
inline int kindOf(DeviceClass c) { return c == DeviceClass::B ? 1 : 2; }

}  // namespace linkusb
