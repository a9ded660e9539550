// PassThruOpen's pName, any text: a defined link mode and a short device name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/CommInterface.h"
#include "device/NameSelection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at its first NUL below
  const NameSelection s = selectByName(text.c_str(), CCommInterface::kRS232);
  switch (s.mode) {
    case CCommInterface::kRS232:
    case CCommInterface::kUSB:
      if (s.deviceName.size() > 11) std::abort();  // "-2147483648" at most
      break;
    case CCommInterface::kAUTOMATIC:
    case CCommInterface::kDEFAULT:
      if (!s.deviceName.empty()) std::abort();
      break;
    case CCommInterface::kETH:
      if (s.deviceName.rfind("ETH", 0) != 0) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
