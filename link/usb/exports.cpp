// The exports of linkusb: the data link layer contract over CUsbComm, plus
// FindDevice and ShowBalloon.
#include <memory>

#include "UsbComm.h"
#include "UsbDevice.h"
#include "link/ExportSet.h"

LINK_DEFINE_CORE_EXPORTS(linkusb::CUsbComm)

// USB: no arguments are looked at; always 4224.
LINK_API uint32_t GetOccupiedTxBuffer(uint32_t) { return 4224; }
// USB: no arguments are looked at; always 0.
LINK_API int GetRxStatus(uint32_t) { return 0; }
LINK_API void SetSerialBlocksize(uint32_t, uint32_t) {}
LINK_API uint32_t FindDevice(const char* keyPath, const char* selector) {
  return linkusb::findDevice(keyPath, selector);
}
LINK_API int ShowBalloon(uint32_t id, const char* text, const char* title, uint32_t flags) {
  return linkExports::guarded(0, [&](auto& l) {
    auto c = std::dynamic_pointer_cast<linkusb::CUsbComm>(l.connections().find(id));
    return c ? c->ShowBalloon(text, title, flags) : 0;
  });
}
