// CPeriodicStock: the device-wide table of periodic-message slots. Each slot
// records its owner (channel number, protocol ID); owner -1 means free.
// Not locked: the exports of one device use it from one call at a time.
#pragma once

#include <cstdint>
#include <vector>

class CPeriodicStock {
 public:
  static constexpr int32_t kFree = -1;

  // A new table of n free slots (every earlier slot is forgotten).
  void resize(uint32_t n);
  uint32_t size() const { return static_cast<uint32_t>(slots_.size()); }
  // First free slot, now owned by (channel, protocol); -1 when all are taken.
  int32_t allocate(int32_t channel, uint32_t protocolId);
  // 0 when the index is out of range or the slot is free; otherwise 1, and
  // the slot is freed only when both owner and protocol match.
  int release(int32_t channel, uint32_t index, uint32_t protocolId);
  void releaseAll(int32_t channel, uint32_t protocolId);
  bool occupied(uint32_t index) const;

 private:
  struct Slot {
    int32_t owner = kFree;
    uint32_t protocolId = 0;
  };
  std::vector<Slot> slots_;
};
