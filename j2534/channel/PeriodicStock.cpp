/*
 * Hands out slots by linear search and frees them by owner match; a slot's index is its identity,
 * so a freed index is handed out again.
 */
#include "channel/PeriodicStock.h"

#include <cstddef>

void CPeriodicStock::resize(uint32_t n) { slots_.assign(n, Slot{}); }

// The channel must not be -1: that equals kFree, so the slot would still count as free and go to
// the next caller too.
int32_t CPeriodicStock::allocate(int32_t channel, uint32_t protocolId) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].owner == kFree) {
      slots_[i] = Slot{channel, protocolId};
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int CPeriodicStock::release(int32_t channel, uint32_t index, uint32_t protocolId) {
  if (!occupied(index)) return 0;
  Slot& slot = slots_[index];
  if (slot.owner == channel && slot.protocolId == protocolId) slot = Slot{};
  return 1;
}

void CPeriodicStock::releaseAll(int32_t channel, uint32_t protocolId) {
  for (uint32_t i = 0; i < size(); ++i) release(channel, i, protocolId);
}

bool CPeriodicStock::occupied(uint32_t index) const {
  return index < slots_.size() && slots_[index].owner != kFree;
}
