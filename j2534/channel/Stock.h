// CStock: a table of slots, each owned by a channel number or free (-1).
// Used for a channel's filter table (and the raw CAN filter table of the
// ISO 15765 family). Not locked: used by the application thread that works
// on the channel.
#pragma once

#include <cstdint>
#include <vector>

class CStock {
 public:
  explicit CStock(uint32_t slots = 0) { resize(slots); }
  void resize(uint32_t n) { slots_.assign(n, -1); }
  uint32_t size() const { return static_cast<uint32_t>(slots_.size()); }
  // First free slot, now owned by owner; -1 when none is free.
  int32_t allocate(int32_t owner) {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i] == -1) {
        slots_[i] = owner;
        return static_cast<int32_t>(i);
      }
    return -1;
  }
  // 0 when the index is out of range or the slot is free; otherwise 1, and
  // the slot is freed only when owner matches.
  int release(int32_t owner, uint32_t index) {
    if (index >= slots_.size() || slots_[index] == -1) return 0;
    if (slots_[index] == owner) slots_[index] = -1;
    return 1;
  }
  void releaseAll(int32_t owner) {
    for (uint32_t i = 0; i < slots_.size(); ++i) release(owner, i);
  }
  bool occupied(uint32_t index) const { return index < slots_.size() && slots_[index] != -1; }
  int32_t owner(uint32_t index) const { return index < slots_.size() ? slots_[index] : -1; }

 private:
  std::vector<int32_t> slots_;
};
