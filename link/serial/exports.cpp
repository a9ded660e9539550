// The exports of linkserial: the data link layer contract over CSerialComm.
#include "SerialComm.h"
#include "link/ExportSet.h"

// Serial only: bytes waiting in the raw transmit buffer.
LINK_API uint32_t GetTxBufferDataSize(uint32_t id);
// Serial only: drops every frame written but not yet handed to the box (the
// J2534 library calls it when it gives up waiting for the box's answer, so a
// write it reported failed never reaches the vehicle later).
LINK_API void WithdrawTx(uint32_t id);

LINK_DEFINE_CORE_EXPORTS(linkserial::CSerialComm)

LINK_API uint32_t GetOccupiedTxBuffer(uint32_t id) {
  return linkExports::guarded(0u, [&](auto& l) { return l.GetOccupiedTxBuffer(id); });
}
LINK_API int GetRxStatus(uint32_t id) {
  return linkExports::guarded(0, [&](auto& l) { return l.GetRxStatus(id); });
}
LINK_API uint32_t GetTxBufferDataSize(uint32_t id) {
  return linkExports::guarded(0u, [&](auto& l) { return l.GetTxBufferDataSize(id); });
}
LINK_API void SetSerialBlocksize(uint32_t id, uint32_t size) {
  linkExports::guarded(0, [&](auto& l) {
    l.SetSerialBlocksize(id, size);
    return 0;
  });
}
LINK_API void WithdrawTx(uint32_t id) {
  linkExports::guarded(0, [&](auto& l) {
    l.WithdrawTx(id);
    return 0;
  });
}
