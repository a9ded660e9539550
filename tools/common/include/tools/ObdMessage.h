// OBD-II (SAE J1979) requests as J2534 messages, and the reading of the
// answers, for the four bus families:
//
//   J1850, ISO 9141   header (3 bytes: priority/type, target, source), service, data
//   ISO 14230         format byte 0xC0 | (1 + n), target, source, service, data
//   ISO 15765         4-byte CAN identifier, service, data
//
// A unit is told apart by its source address (J1850, K-line: header byte 2)
// or by its CAN identifier (ISO 15765), never by the whole header, whose
// format byte changes with the answer's length on ISO 14230.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "j2534.h"

namespace tools {

enum class ObdFamily { J1850, Iso9141, Iso14230, Iso15765 };

struct ObdTarget {
  uint32_t protocolId = 0;
  ObdFamily family = ObdFamily::Iso15765;
  // J1850 / ISO 9141: the three header bytes; ISO 14230: format (recomputed),
  // target, source; ISO 15765: the identifier, most significant byte first.
  std::vector<uint8_t> header;
  uint32_t txFlags = 0;
};

// The request message: header, service, data (ISO 14230: the format byte
// carries the length).
PASSTHRU_MSG obdRequest(const ObdTarget& target, uint8_t service, std::span<const uint8_t> data);

struct ObdAnswer {
  enum class Kind { Positive, Pending, Negative, Other };
  Kind kind = Kind::Other;
  uint32_t unit = 0;               // source address or CAN identifier
  std::vector<uint8_t> header;     // the header bytes as received
  std::vector<uint8_t> data;       // from the service byte on (without a K-line checksum)
};

// What a received message is for a request of `service`: its positive
// answer (service + 0x40), "response pending" (7F service 78), another
// negative answer (7F service xx), or anything else (Other: echoes are
// recognised by the caller from RxStatus).
ObdAnswer readObdAnswer(ObdFamily family, const PASSTHRU_MSG& message, uint8_t service);

}  // namespace tools
