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

 private:
  DeviceClass class_ = DeviceClass::A;
  std::string lastPath_;
};

// Opens the bootloader device \\.\KvBootPort; nullptr on failure.
DeviceHandle openBootPort();

// 0 when a box fitting the registry settings (and the selector's serial
// number) is attached and opens, else 55. Never throws.
uint32_t findDevice(const char* keyPath, const char* selector) noexcept;

inline constexpr uint32_t kFound = 0;
inline constexpr uint32_t kNotFound = 55;

}  // namespace linkusb
