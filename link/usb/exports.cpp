// The exports of linkusb: the data link layer contract over CUsbComm, plus
// FindDevice and ShowBalloon.
#include <memory>

#include "UsbComm.h"
#include "UsbDevice.h"
#include "link/ErrorCodes.h"
#include "link/LinkLibrary.h"
#include "link/exports.h"

namespace {

linklayer::LinkLibrary& library() {
  // Made on first use, destroyed when the library is unloaded, which closes
  // every connection still open.
  static linklayer::LinkLibrary instance([] { return std::make_unique<linkusb::CUsbComm>(); });
  return instance;
}

template <class R, class F>
R guarded(R failure, F call) {
  try {
    return call(library());
  } catch (...) {
    return failure;
  }
}

}  // namespace

LINK_API int Init(uint32_t* pId, const char* keyPath, const char* selector, uint32_t mode) {
  return guarded(linklayer::code::kNoMemory, [&](auto& l) { return l.Init(pId, keyPath, selector, mode); });
}
LINK_API int Deinit(uint32_t id) {
  return guarded(0, [&](auto& l) { return l.Deinit(id); });
}
LINK_API uint32_t Write(uint32_t id, const uint8_t* frame, uint32_t length) {
  return guarded(0u, [&](auto& l) { return l.Write(id, frame, length); });
}
LINK_API uint32_t Read(uint32_t id, uint8_t* buffer, uint32_t size) {
  return guarded(0u, [&](auto& l) { return l.Read(id, buffer, size); });
}
LINK_API uint32_t GetEvent(uint32_t id) {
  return guarded(0u, [&](auto& l) { return l.GetEvent(id); });
}
// USB: no arguments are looked at; always 4224.
LINK_API uint32_t GetOccupiedTxBuffer(uint32_t) { return 4224; }
// USB: no arguments are looked at; always 0.
LINK_API int GetRxStatus(uint32_t) { return 0; }
LINK_API void SetSerialBlocksize(uint32_t, uint32_t) {}
LINK_API int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) {
  return guarded(0, [&](auto& l) { return l.GetFirmwareFileVersion(id, keyPath, buffer); });
}
LINK_API void GetHwSwInfo(uint32_t id, HwSwInfo* info) {
  guarded(0, [&](auto& l) { l.GetHwSwInfo(id, info); return 0; });
}
LINK_API uint32_t FindDevice(const char* keyPath, const char* selector) {
  return linkusb::findDevice(keyPath, selector);
}
LINK_API int ShowBalloon(uint32_t id, const char* text, const char* title, uint32_t flags) {
  return guarded(0, [&](auto& l) {
    auto c = std::dynamic_pointer_cast<linkusb::CUsbComm>(l.connections().find(id));
    return c ? c->ShowBalloon(text, title, flags) : 0;
  });
}
