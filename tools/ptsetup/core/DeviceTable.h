// The maker's J2534 devices as the configurator sees them: up to ten device
// keys under HKEY_LOCAL_MACHINE "Software\PassThruSupport.04.04" whose
// "Vendor" is "Dravik Quarvo GmbH" (any case), in stored order, with the
// connection values of each key's "Parameter" sub-key.
//
// Each value is kept only when it was read (or later edited), so that an
// Apply writes back exactly what the user saw and changed and never a
// made-up default. loadDevices() throws plat::reg::RegistryError for a hive
// that does not parse; a value of another type counts as missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ptsetup {

inline constexpr const char* kDevicesKey = "Software\\PassThruSupport.04.04";
inline constexpr const char* kVendor = "Dravik Quarvo GmbH";
inline constexpr size_t kMaxDevices = 10;

// The serial block size doubles as the serial mode.
inline constexpr uint32_t kNormalBlockSize = 64;
inline constexpr uint32_t kSafeBlockSize = 10;
inline constexpr uint32_t kBluetoothBlockSize = 230;

// The device key names that choose a page (compared exactly).
inline constexpr const char* kScoutKey = "Dravik QUARVO - Scout KV";
inline constexpr const char* kSlimKey = "Dravik QUARVO - Slim KV";
inline constexpr const char* kBluetoothKey = "Dravik QUARVO - Relay+ KV (Bluetooth)";

// How the J2534 library finds a network box ("IP Type").
enum class IpType : uint32_t { ByAddress = 0, BySerialNumber = 1, ByName = 2 };

enum class Page { Serial, Network, SlimKV };

struct DeviceSlot {
  std::string keyName;
  bool hasParameterKey = false;  // without it the device is listed but never written
  std::optional<uint32_t> comPort;          // "ComPort"
  std::optional<uint32_t> baudrate;         // "Baudrate"
  std::optional<uint32_t> serialBlockSize;  // "SerialBlockSize"
  std::optional<uint32_t> ipPort;           // "IP Port"
  std::optional<uint32_t> tkPort;           // "Tk Port"
  std::optional<uint32_t> ipType;           // "IP Type"
  std::optional<std::string> ipAddress;     // "IP Address"
  std::optional<std::string> serialNumber;  // "Serialnumber"
  std::optional<std::string> deviceName;    // "Devicename"
  std::optional<std::string> interface;     // "Interface" (read only)
};

std::vector<DeviceSlot> loadDevices();

Page pageFor(const std::string& keyName);
// The Bluetooth model offers only the Bluetooth mode; every other serial
// device only Normal and Safe.
bool isBluetoothDevice(const std::string& keyName);

}  // namespace ptsetup
