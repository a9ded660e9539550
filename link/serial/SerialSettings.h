// The settings of a serial connection: the device key's "Parameter" values
// (raises linklayer::CErrorException -1 for a missing key or sub-key, -2
// for a missing required value, with the value's name as detail).
#pragma once

#include <cstdint>
#include <string>

namespace linkserial {

struct SerialSettings {
  uint32_t comPort = 0;
  uint32_t baudrate = 0;
  std::string bootFile1;
  std::string bootFile2;
  std::string firmware;
  std::string flashBootFile;  // read only when useFlash is not 0
  uint32_t resetType = 0;
  bool reloadFirmware = false;
  uint32_t useFlash = 0;
  uint32_t bootBlockSize = 230;
  uint32_t bootWait = 20;
  uint32_t setCommStateWait = 0;
  uint32_t lifeSignTimeout = 3000;
  uint32_t readIntervalTimeout = 20;
  int32_t threadRead = 0;
  int32_t threadWrite = 0;
  int32_t threadProtocolWrite = 0;
};

// selector: the COM port number as decimal text, overriding ComPort (NULL or
// empty keeps the registry's value; any other text is refused with -4).
SerialSettings readSerialSettings(const char* keyPath, const char* selector);

// A firmware path as configured, with a firmware set in a "+" sub-folder
// beside this library taking over from the configured folder.
std::string resolveFilePath(const std::string& value, const std::string& libraryFolder);
// The folder of this library's own file, with a trailing separator.
std::string libraryFolder();

// Writes UseFlash = 1 (raises -1 when the key, the sub-key or the value
// cannot be opened or written). Nothing when keyPath is empty.
void writeUseFlashKey(const std::string& keyPath);

}  // namespace linkserial
