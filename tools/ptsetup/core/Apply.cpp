/*
 * Copies the optional values of one page from a DeviceSlot into the device's registry key, then
 * writes the discovery file. The registry comes first, and a failure there returns before the file
 * is touched.
 */
#include "Apply.h"

#include "PassthruFile.h"
#include "platform/registry.h"

namespace ptsetup {
namespace {

using plat::reg::Key;
using plat::reg::Root;

// An empty optional leaves the registry value as it is, rather than writing 0.
void putDword(const Key& key, const char* name, const std::optional<uint32_t>& value) {
  if (value) key.setDword(name, *value);
}

void putText(const Key& key, const char* name, const std::optional<std::string>& value) {
  if (value) key.setString(name, *value);
}

}  // namespace

ApplyResult applyDevice(const DeviceSlot& slot, PageValues values, const std::string& passthruFolder) {
  ApplyResult result;
  try {
    auto parameter = Key::open(Root::LocalMachine, std::string(kDevicesKey) + "\\" + slot.keyName + "\\Parameter");
    if (!parameter) {
      result.error = "device '" + slot.keyName + "' has no Parameter key; nothing written";
      return result;
    }
    if (values == PageValues::Serial) {
      putDword(*parameter, "ComPort", slot.comPort);
      putDword(*parameter, "Baudrate", slot.baudrate);
      putDword(*parameter, "SerialBlockSize", slot.serialBlockSize);
    } else {
      putDword(*parameter, "IP Port", slot.ipPort);
      putDword(*parameter, "Tk Port", slot.tkPort);
      putDword(*parameter, "IP Type", slot.ipType);
      putText(*parameter, "IP Address", slot.ipAddress);
      putText(*parameter, "Serialnumber", slot.serialNumber);
      putText(*parameter, "Devicename", slot.deviceName);
    }
    // Set after the last value, so an exception at any of them leaves it false.
    result.written = true;
  } catch (const std::exception& e) {  // RegistryError, or text the hive refuses
    result.error = e.what();
    return result;
  }
  // A failure here does not undo the registry values: written stays true, and passthruError tells
  // why.
  result.passthruFile = writePassthruFile(slot.keyName, passthruFolder, &result.passthruError);
  return result;
}

}  // namespace ptsetup
