// The device selector an application passes as pName ("USB:00123456",
// "123456", anything) and the instance identifiers it is matched against:
// read as numbers without overflow or reading past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UsbSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t serial = linkusb::serialFromSelector(text);
  // Only digits make a number: a text without any reads as "any box".
  if (serial != 0 && text.find_first_of("0123456789") == std::string::npos) std::abort();
  static_cast<void>(linkusb::productOfInstanceId(text));
  return 0;
}
