// The protocol factory table: which protocol class a PassThruConnect creates
// for a protocol ID, whether the protocol may have only one channel per
// device, and the texts of its refusals. An entry without a create function
// answers ERR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <memory>

class CPBase;

struct ProtocolEntry {
  uint32_t protocolId;
  bool exclusive;
  const char* inUseText;     // trace text of the ERR_CHANNEL_IN_USE refusal
  const char* noMemoryText;  // user text of an allocation failure
  std::unique_ptr<CPBase> (*create)();  // nullptr: not available
};

// The entry for a protocol ID, or nullptr for an ID that names no protocol.
const ProtocolEntry* findProtocolEntry(uint32_t protocolId);
