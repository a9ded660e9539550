// The exports of linknet: the data link layer contract over CNetComm.
#include "NetComm.h"
#include "link/ExportSet.h"

LINK_DEFINE_CORE_EXPORTS(linknet::CNetComm)

LINK_API uint32_t GetInputHandle(uint32_t id) {
  // The id goes on unchanged to the object that guarded hands to the lambda.
  return linkExports::guarded(0u, [&](auto& l) { return l.GetInputHandle(id); });
}
LINK_API uint32_t GetOccupiedTxBuffer(uint32_t id) {
  return linkExports::guarded(0u, [&](auto& l) { return l.GetOccupiedTxBuffer(id); });
}
LINK_API int GetRxStatus(uint32_t id) {
  return linkExports::guarded(0, [&](auto& l) { return l.GetRxStatus(id); });
}
LINK_API void SetSerialBlocksize(uint32_t id, uint32_t size) {
  // The call yields no value of its own; the lambda returns 0 to give guarded an int, which the
  // export discards.
  linkExports::guarded(0, [&](auto& l) {
    l.SetSerialBlocksize(id, size);
    return 0;
  });
}
