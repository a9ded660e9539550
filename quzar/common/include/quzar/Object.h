// The Quzar object record and the objects the libraries make or read
// themselves (driver group, general error indication, flow status).
//
// An object is length, group, object, payload; length counts the three
// header bytes and is 3..255. Every queue keeps objects in 256-byte slots and
// copies exactly `length` bytes. Fixed-width text fields are read and
// written within their width, never past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quzar.h"

namespace qz {

inline constexpr size_t kSlotSize = 256;
using Slot = std::array<uint8_t, kSlotSize>;

// A record the libraries accept: at least the three header bytes.
inline bool validLength(uint8_t length) { return length >= QZ_OBJECT_MIN; }

// The open request's fields, each read within its width.
struct OpenRequest {
  uint8_t port = 0;
  std::string shortName;  // at most 9 characters
  std::string fileName;   // at most 14 characters
};
// Reads a DriverOpenReq; fields beyond the object's own length are empty.
OpenRequest parseOpenRequest(const uint8_t* object);

// What the interface information names (board code, short and long board
// name) and the type byte.
struct BoardInfo {
  uint8_t interfaceType = 2;
  std::string_view boardCode;       // at most 8 characters
  std::string_view shortBoardName;  // at most 8 characters
  std::string_view longBoardName;   // at most 40 characters
};

// Builders write into a slot and return the object's length.
// DriverOpenConf with the text cut to 80 characters.
size_t makeOpenConf(Slot& out, std::string_view text);
size_t makeInterfaceInfoConf(Slot& out, const BoardInfo& board, uint8_t port);
// General error indication (group 2, object 0xFF) with the text cut to fit;
// withZero also stores the terminating zero in the length.
size_t makeGeneralError(Slot& out, std::string_view text, bool withZero = false);
// Any object: header plus payload (cut to fit 255 bytes).
size_t makeObject(Slot& out, uint8_t group, uint8_t object, const uint8_t* payload, size_t n);

// System flow status: true when the object is one, and then *stop says
// whether the box asks to stop (any status byte non-zero).
bool isFlowStatus(const uint8_t* object, size_t length, bool* stop);
// The text of a general error indication (within its length, without a
// trailing zero); empty for other objects.
std::string generalErrorText(const uint8_t* object);

// Names for logs: "QZ_GID_CanL2", "QZ_OID_CanL2TxObjectReq";
// "UNKNOWN_GROUP" / "UNKNOWN_OBJECT" when not in the tables.
const char* groupName(uint8_t group);
const char* objectName(uint8_t group, uint8_t object);
// "QZERR_RD_NO_OBJ_AVAILABLE", ... ; nullptr for values outside the table.
const char* resultName(uint16_t result);

}  // namespace qz
