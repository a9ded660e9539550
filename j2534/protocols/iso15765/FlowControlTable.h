// The library's copy of an ISO 15765 channel's flow-control filters, one
// record per filter index. It lets the channel refuse a filter that is not
// unique and a segmented message that no flow-control filter answers.
// Identifiers are data bytes 0 to 3 as they lie in the message; byte 4 is the
// extended address. Not locked: used by the thread working on the channel.
#pragma once

#include <array>
#include <cstdint>

#include "j2534.h"

class CFlowControlTable {
 public:
  static constexpr uint32_t kSize = 64;
  // TxFlags bits a record and a message (or a second filter) must agree in.
  static constexpr uint32_t kAddressingBits = CAN_29BIT_ID | ISO15765_ADDR_TYPE;

  struct Record {
    uint32_t inUse = 0;
    uint32_t flags = 0;   // TxFlags of the flow-control message
    uint32_t length = 0;  // its DataSize: 4, or 5 with extended addressing
    uint32_t maskId = 0;
    uint32_t patternId = 0;
    uint32_t flowControlId = 0;
    uint8_t maskExt = 0;
    uint8_t patternExt = 0;
    uint8_t flowControlExt = 0;
  };

  CFlowControlTable() { clear(); }
  void clear() { records_.fill(Record{}); }

  // False when an active record other than index matches the new filter in
  // its masked pattern or in its flow-control identifier.
  bool unique(uint32_t index, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
              const PASSTHRU_MSG& flowControl) const;
  // Stores the filter at index, not yet in use. index < kSize.
  void fill(uint32_t index, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
            const PASSTHRU_MSG& flowControl);
  void setInUse(uint32_t index, bool inUse) { records_.at(index).inUse = inUse ? 1 : 0; }
  // True when an active record sends the flow control for msg's target.
  bool answers(const PASSTHRU_MSG& msg) const;

  const Record& at(uint32_t index) const { return records_.at(index); }

 private:
  std::array<Record, kSize> records_;
};
