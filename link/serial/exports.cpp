// The exports of linkserial: the data link layer contract over CSerialComm.
#include <memory>

#include "SerialComm.h"
#include "link/ErrorCodes.h"
#include "link/LinkLibrary.h"
#include "link/exports.h"

// Serial only: bytes waiting in the raw transmit buffer.
LINK_API uint32_t GetTxBufferDataSize(uint32_t id);

namespace {

linklayer::LinkLibrary& library() {
  // Made on first use, destroyed when the library is unloaded, which stops
  // every connection still open.
  static linklayer::LinkLibrary instance([] { return std::make_unique<linkserial::CSerialComm>(); });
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
LINK_API uint32_t GetOccupiedTxBuffer(uint32_t id) {
  return guarded(0u, [&](auto& l) { return l.GetOccupiedTxBuffer(id); });
}
LINK_API int GetRxStatus(uint32_t id) {
  return guarded(0, [&](auto& l) { return l.GetRxStatus(id); });
}
LINK_API uint32_t GetTxBufferDataSize(uint32_t id) {
  return guarded(0u, [&](auto& l) { return l.GetTxBufferDataSize(id); });
}
LINK_API void SetSerialBlocksize(uint32_t id, uint32_t size) {
  guarded(0, [&](auto& l) { l.SetSerialBlocksize(id, size); return 0; });
}
LINK_API int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) {
  return guarded(0, [&](auto& l) { return l.GetFirmwareFileVersion(id, keyPath, buffer); });
}
LINK_API void GetHwSwInfo(uint32_t id, HwSwInfo* info) {
  guarded(0, [&](auto& l) { l.GetHwSwInfo(id, info); return 0; });
}
