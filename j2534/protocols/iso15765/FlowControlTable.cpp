/*
 * Keeps and searches the flow-control filter records of an ISO 15765 channel. A filter passes
 * unique first, is stored by fill as inactive, and counts in searches only after setInUse marks
 * it. Both searches skip inactive records and compare only records whose identifier size and
 * addressing type agree.
 */
#include "iso15765/FlowControlTable.h"

#include <cstring>

namespace {

// The value is in host byte order, which is enough because identifiers are only masked and
// compared with each other. memcpy avoids an unaligned or wrongly typed read of Data.
uint32_t idOf(const PASSTHRU_MSG& msg) {
  uint32_t id;
  std::memcpy(&id, msg.Data, sizeof id);
  return id;
}

bool extended(uint32_t flags) { return (flags & ISO15765_ADDR_TYPE) != 0; }

// XOR leaves the differing bits, so flags outside kAddressingBits do not matter: two filters that
// differ only in ISO15765_FRAME_PAD still compete.
bool sameAddressing(uint32_t a, uint32_t b) {
  return ((a ^ b) & CFlowControlTable::kAddressingBits) == 0;
}

}  // namespace

bool CFlowControlTable::unique(uint32_t index, const PASSTHRU_MSG& mask,
                               const PASSTHRU_MSG& pattern,
                               const PASSTHRU_MSG& flowControl) const {
  const uint32_t flags = flowControl.TxFlags;
  const bool ext = extended(flags);
  const uint32_t masked = idOf(pattern) & idOf(mask);
  const uint8_t maskedExt = pattern.Data[4] & mask.Data[4];
  for (uint32_t i = 0; i < kSize; ++i) {
    const Record& r = records_[i];
    if (i == index || !r.inUse || !sameAddressing(r.flags, flags)) continue;
    // Each pattern is reduced by its own mask before the comparison. With extended addressing the
    // extra byte must match too, so two filters may share an identifier if their extended
    // addresses differ.
    const bool samePattern = (r.patternId & r.maskId) == masked &&
                             (!ext || (r.patternExt & r.maskExt) == maskedExt);
    const bool sameFlowControl = r.flowControlId == idOf(flowControl) &&
                                 (!ext || r.flowControlExt == flowControl.Data[4]);
    if (samePattern || sameFlowControl) return false;
  }
  return true;
}

void CFlowControlTable::fill(uint32_t index, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                             const PASSTHRU_MSG& flowControl) {
  Record& r = records_.at(index);
  // Clearing the mark first means a reused index stays out of the searches until the caller
  // activates it.
  r.inUse = 0;
  r.flags = flowControl.TxFlags;
  r.length = flowControl.DataSize;
  r.maskId = idOf(mask);
  r.patternId = idOf(pattern);
  r.flowControlId = idOf(flowControl);
  r.maskExt = mask.Data[4];
  r.patternExt = pattern.Data[4];
  r.flowControlExt = flowControl.Data[4];
}

bool CFlowControlTable::answers(const PASSTHRU_MSG& msg) const {
  const bool ext = extended(msg.TxFlags);
  for (const Record& r : records_) {
    if (r.inUse && sameAddressing(r.flags, msg.TxFlags) && r.flowControlId == idOf(msg) &&
        (!ext || r.flowControlExt == msg.Data[4]))
      return true;
  }
  return false;
}
