// The registry settings of a USB connection (sub-key "Parameter" of the
// device key) and the text rules around them.
//
// readUsbSettings raises linklayer::CErrorException -1 (key or "Parameter"
// missing, or the hive unreadable) and -2 ("Firmware" or "BC" missing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linkusb {

struct UsbSettings {
  std::string deviceId;      // serial number text of the box to open
  uint32_t productId = 0;    // 0 when neither "USB Device" nor "USB Devices"
  std::string firmwareFile;  // resolved
  std::string blUpdateFile;  // resolved; empty when absent
  bool reloadFirmware = false;
  uint32_t useFlash = 0;
};

// keyPath below HKEY_LOCAL_MACHINE; selector: the serial number text that
// Init got (nullptr or empty: "DeviceId" is read); libraryFolder: the folder
// of this library, for the "+" folder rule.
UsbSettings readUsbSettings(const std::string& keyPath, const char* selector,
                            const std::string& libraryFolder);

// Resolves a configured file path against the library's folder: a file in
// folder D is taken from the library's folder L instead when L is exactly
// one "+..." sub-folder below D. Folders compare without regard to case and
// may use '/' or '\' (Windows-form values keep working); the result keeps
// the case of its parts, because Linux file names are case-sensitive.
std::string resolveFilePath(std::string_view value, std::string_view libraryFolder);

// "DeviceId" text to the serial number text: its leading decimal number with
// leading zeros, eight digits for product 13, else six.
std::string formatDeviceId(std::string_view text, uint32_t productId);

// The leading decimal number of a serial text after any leading 'U', 'S',
// 'B' and ':' characters ("USB:00123456" -> 123456); 0 means any box.
uint32_t serialFromSelector(std::string_view text);

// The product of the first attached box (instance identifiers in
// enumeration order) whose product is in the list; all ones when none.
uint32_t firstAttachedProduct(const std::vector<uint32_t>& products,
                              const std::vector<std::string>& instanceIds, uint16_t vendorId);

// The four hex digits at position 17 of an instance identifier; nullopt-like
// 0xFFFFFFFF when they are not there.
uint32_t productOfInstanceId(std::string_view instanceId);

// Folder of this library's own file, with its trailing '/'.
std::string ownLibraryFolder();

}  // namespace linkusb
