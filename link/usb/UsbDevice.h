// CUsbDevice: finds a box among the present devices of one interface class
// and opens it through the driver (the CreateFile of a device path), and
// FindDevice, the look-up without a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Products.h"
#include "driver/tkvusb.h"

namespace linkusb {

using DeviceHandle = std::shared_ptr<tkv::DeviceFile>;

std::string_view classGuid(DeviceClass c);

class CUsbDevice {
 public:
  void setClass(DeviceClass c) { class_ = c; }
  DeviceClass deviceClass() const { return class_; }

  // Opens the first present device of the remembered class whose product is
  // productId (0: any) and whose serial number is the leading number of
  // serialText (0: any). nullptr when none matched or the open failed.
  DeviceHandle open(uint32_t productId, std::string_view serialText);
  // The last opened path without its first four characters.
  const std::string& lastPath() const { return lastPath_; }
  // Where the last open() found a box of the class that this user has no
  // permission for (and nothing it could open): its location, else empty.
  const std::string& deniedLocation() const { return deniedLocation_; }

 private:
  DeviceClass class_ = DeviceClass::A;
  std::string lastPath_;
  std::string deniedLocation_;
};

// The file that grants users access to the boxes.
inline constexpr const char* kUdevRuleName = "70-quarvo.rules";

// Opens the bootloader device \\.\KvBootPort; nullptr on failure.
DeviceHandle openBootPort();

// 0 when a box fitting the registry settings (and the selector's serial
// number) is attached and opens; -20 (kAccessDenied) when the only fitting
// box is one this user has no permission for; else 55. Never throws.
uint32_t findDevice(const char* keyPath, const char* selector) noexcept;

inline constexpr uint32_t kFound = 0;
inline constexpr uint32_t kNotFound = 55;

}  // namespace linkusb
