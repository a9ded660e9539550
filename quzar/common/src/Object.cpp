/*
 * Converts between raw object records and the values the libraries work with, and turns
 * identifiers into names for logs. The builders fill a caller's slot, set the length byte to match
 * and cut text that does not fit. The parsers bound each field by the object's own length byte, so
 * a short record yields empty or shortened fields. The name lookups search constant tables and
 * return string literals, which the caller must not free. Nothing here keeps state between calls.
 */
#include "quzar/Object.h"

#include <algorithm>
#include <cstring>

namespace qz {

namespace {

// Copies at most width-1 characters and zero-fills the rest of the field.
void putField(uint8_t* field, size_t width, std::string_view text) {
  // One byte is held back so that the field always ends in a zero: a 9-byte field takes 8
  // characters. A width of 0 would wrap around here, so callers must pass at least 1.
  const size_t n = std::min(text.size(), width - 1);
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), n);
}

// A zero-terminated field of `width` bytes, of which only `available` lie
// inside the object: the text ends at the first zero or at the narrower edge.
std::string getField(const uint8_t* field, size_t width, size_t available) {
  // For a 14-byte field at offset 13 in a 20-byte object, available is 7, so at most 7 bytes are
  // searched and copied. Without a zero among them, all 7 become the text.
  const size_t limit = std::min(width, available);
  const void* zero = std::memchr(field, 0, limit);
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : limit;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// One table row. The id is unique only within its own group, which is why each group has a
// separate table.
struct Name {
  uint8_t id;
  const char* name;
};

constexpr Name kGroups[] = {
    {QZ_GID_Driver, "QZ_GID_Driver"}, {QZ_GID_DirectAccess, "QZ_GID_DirectAccess"},
    {QZ_GID_Glob, "QZ_GID_Glob"},     {QZ_GID_CanL2, "QZ_GID_CanL2"},
    {QZ_GID_KLine, "QZ_GID_KLine"},   {QZ_GID_SYS, "QZ_GID_SYS"},
};

constexpr Name kDriverObjects[] = {
    {QZ_OID_GetHwSwInfo, "GetHwSwInfo"},
    {QZ_OID_DriverOpenReq, "QZ_OID_DriverOpenReq"},
    {QZ_OID_DriverOpenConf, "QZ_OID_DriverOpenConf"},
    {QZ_OID_DriverCloseReq, "QZ_OID_DriverCloseReq"},
    {QZ_OID_DriverGetInterfaceInfoReq, "QZ_OID_DriverGetInterfaceInfoReq"},
    {QZ_OID_DriverGetInterfaceInfoConf, "QZ_OID_DriverGetInterfaceInfoConf"},
    {QZ_OID_DriverGetPortHandleReq, "QZ_OID_DriverGetPortHandleReq"},
    {QZ_OID_DriverGetPortHandleConf, "QZ_OID_DriverGetPortHandleConf"},
};
constexpr Name kGlobObjects[] = {
    {QZ_OID_GlobDeviceInfoReq, "QZ_OID_GlobDeviceInfoReq"},
    {QZ_OID_GlobDeviceInfoConf, "QZ_OID_GlobDeviceInfoConf"},
    {QZ_OID_GeneralErrorInd, "QZ_OID_GeneralErrorInd"},
};
constexpr Name kSysObjects[] = {{QZ_OID_SystemFlowStatus, "QZ_OID_SystemFlowStatus"}};
// The numbers are the QZ_OID_CanL2 values from quzar.h written out, so a change there must be
// repeated here.
constexpr Name kCanObjects[] = {
    {2, "QZ_OID_CanL2GetChannelInfoReq"},   {3, "QZ_OID_CanL2GetChannelInfoConf"},
    {4, "QZ_OID_CanL2SetupReq"},            {5, "QZ_OID_CanL2SetupConf"},
    {6, "QZ_OID_CanL2SetMaskAndCodeReq"},   {7, "QZ_OID_CanL2SetMaskAndCodeConf"},
    {8, "QZ_OID_CanL2BusOnReq"},            {10, "QZ_OID_CanL2BusOffReq"},
    {13, "QZ_OID_CanL2ChipStatusChangedInd"}, {15, "QZ_OID_CanL2ChipStatusChangedTimeStampInd"},
    {16, "QZ_OID_CanL2ReadErrorCounterReq"}, {17, "QZ_OID_CanL2ReadErrorCounterConf"},
    {19, "QZ_OID_CanL2ChipReceiverOverFlowInd"}, {20, "QZ_OID_CanL2TxObjectReq"},
    {21, "QZ_OID_CanL2TxObjectConf"},       {23, "QZ_OID_CanL2TxObjectTimeStampConf"},
    {25, "QZ_OID_CanL2RxObjectInd"},        {27, "QZ_OID_CanL2RxObjectTimeStampInd"},
    {28, "QZ_OID_CanL2GetTxFifoSizeReq"},   {29, "QZ_OID_CanL2GetTxFifoSizeConf"},
    {48, "QZ_OID_CanL2SelectPhyDrvReq"},    {49, "QZ_OID_CanL2SelectPhyDrvConf"},
    {50, "QZ_OID_CanL2SetPhyDrvSwcHighVoltReq"}, {51, "QZ_OID_CanL2SetPhyDrvSwcHighVoltConf"},
};
constexpr Name kKLineObjects[] = {
    {2, "QZ_OID_KLineInitReq"},         {3, "QZ_OID_KLineInitConf"},
    {6, "QZ_OID_KLineSetSpeedReq"},     {7, "QZ_OID_KLineSetSpeedConf"},
    {10, "QZ_OID_KLineGetSpeedReq"},    {11, "QZ_OID_KLineGetSpeedConf"},
    {28, "QZ_OID_KLineTxBlockReq"},     {29, "QZ_OID_KLineTxBlockConf"},
    {30, "QZ_OID_KLineFastInitReq"},    {31, "QZ_OID_KLineFastInitConf"},
    {34, "QZ_OID_KLine5BaudInitReq"},   {35, "QZ_OID_KLine5BaudInitConf"},
    {40, "QZ_OID_KLineResetTimerReq"},  {41, "QZ_OID_KLineResetTimerConf"},
    {43, "QZ_OID_KLineRxDataInd"},      {48, "QZ_OID_KLineSetRxTimeoutReq"},
    {49, "QZ_OID_KLineSetRxTimeoutConf"},
};

// The array reference lets the compiler deduce N, so tables of different lengths share this linear
// search. The first match wins, and otherwise is returned when no row has the id.
template <size_t N>
const char* find(const Name (&table)[N], uint8_t id, const char* otherwise) {
  for (const auto& n : table)
    if (n.id == id) return n.name;
  return otherwise;
}

}  // namespace

// The object must hold at least its length byte. Each field is read only if the length reaches
// past its offset: a 4-byte request carries just the port, and a 13-byte one has a full short name
// but no file name.
OpenRequest parseOpenRequest(const uint8_t* object) {
  OpenRequest r;
  const size_t length = object[0];
  if (length > 3) r.port = object[3];
  if (length > 4) r.shortName = getField(object + 4, QZ_SHORT_FW_NAME_LEN, length - 4);
  if (length > 13) r.fileName = getField(object + 13, QZ_FW_FILE_NAME_LEN, length - 13);
  return r;
}

size_t makeObject(Slot& out, uint8_t group, uint8_t object, const uint8_t* payload, size_t n) {
  // The limit is 252, so a 300-byte payload is cut and the length byte becomes 255 instead of
  // overflowing.
  n = std::min<size_t>(n, QZ_OBJECT_MAX - 3);
  out[0] = static_cast<uint8_t>(n + 3);
  out[1] = group;
  out[2] = object;
  // The check allows a null payload together with n = 0.
  if (n > 0) std::memcpy(out.data() + 3, payload, n);
  return n + 3;
}

size_t makeOpenConf(Slot& out, std::string_view text) {
  out[0] = QZ_DRIVER_OPEN_CONF_LEN;
  out[1] = QZ_GID_Driver;
  out[2] = QZ_OID_DriverOpenConf;
  // The field covers bytes 3 to 83, and putField() zeroes its unused part, so no stale slot bytes
  // reach the reader. An empty text leaves byte 3 zero, which tells the client that the connection
  // is open.
  putField(out.data() + 3, QZ_RESULT_TEXT_LEN, text);
  return QZ_DRIVER_OPEN_CONF_LEN;
}

size_t makeInterfaceInfoConf(Slot& out, const BoardInfo& board, uint8_t port) {
  // Bytes 4 to 7 are not written below, so this clearing is what makes them 0.
  std::memset(out.data(), 0, QZ_INTERFACE_INFO_CONF_LEN);
  out[0] = QZ_INTERFACE_INFO_CONF_LEN;
  out[1] = QZ_GID_Driver;
  out[2] = QZ_OID_DriverGetInterfaceInfoConf;
  out[3] = board.interfaceType;
  out[8] = port;
  // The three widths include the terminating zero and join without gaps: 9 + 9 = 18, 18 + 9 = 27,
  // 27 + 41 = 68, the object's length.
  putField(out.data() + 9, 9, board.boardCode);
  putField(out.data() + 18, 9, board.shortBoardName);
  putField(out.data() + 27, 41, board.longBoardName);
  return QZ_INTERFACE_INFO_CONF_LEN;
}

size_t makeGeneralError(Slot& out, std::string_view text, bool withZero) {
  // Counting the zero costs one character of text: 251 fit with withZero, 252 without. "device
  // removed" has 14 characters, so its length byte is 17, or 18 with the zero counted.
  const size_t room = QZ_OBJECT_MAX - 3 - (withZero ? 1 : 0);
  const size_t n = std::min(text.size(), room);
  out[0] = static_cast<uint8_t>(3 + n + (withZero ? 1 : 0));
  out[1] = QZ_GID_Glob;
  out[2] = QZ_OID_GeneralErrorInd;
  std::memcpy(out.data() + 3, text.data(), n);
  // At the maximum of 252 characters this writes index 255, the last byte of the slot.
  out[3 + n] = 0;  // a terminator inside the slot even when not counted
  return out[0];
}

bool isFlowStatus(const uint8_t* object, size_t length, bool* stop) {
  // length is the number of bytes the caller has, and it is tested first so that a short buffer is
  // not read past its end. When the result is false, *stop is left unchanged.
  if (length < 6 || object[0] != 6 || object[1] != QZ_GID_SYS || object[2] != QZ_OID_SystemFlowStatus)
    return false;
  *stop = object[3] != 0 || object[4] != 0 || object[5] != 0;
  return true;
}

std::string generalErrorText(const uint8_t* object) {
  // Rejecting lengths below 3 also keeps the subtraction below from wrapping around to a huge
  // size.
  if (object[0] < 3 || object[1] != QZ_GID_Glob || object[2] != QZ_OID_GeneralErrorInd) return {};
  // Width and available are the same here, so the text ends at its first zero or at the object's
  // end. A length of exactly 3 gives an empty string.
  return getField(object + 3, object[0] - 3u, object[0] - 3u);
}

const char* groupName(uint8_t group) { return find(kGroups, group, "UNKNOWN_GROUP"); }

// The group is resolved first because object numbers repeat between groups: 2 is an open request
// in the driver group and a device information request in the glob group.
const char* objectName(uint8_t group, uint8_t object) {
  switch (group) {
    case QZ_GID_Driver: return find(kDriverObjects, object, "UNKNOWN_OBJECT");
    case QZ_GID_DirectAccess: return "UNKNOWN_OBJECT";
    case QZ_GID_Glob: return find(kGlobObjects, object, "UNKNOWN_OBJECT");
    case QZ_GID_CanL2: return find(kCanObjects, object, "UNKNOWN_OBJECT");
    // This group has a single known object, so it is compared directly instead of through a table.
    case QZ_GID_HwSwInfo: return object == 0 ? "HwSwInfo" : "UNKNOWN_OBJECT";
    case QZ_GID_KLine: return find(kKLineObjects, object, "UNKNOWN_OBJECT");
    case QZ_GID_SYS: return find(kSysObjects, object, "UNKNOWN_OBJECT");
    default: return "UNKNOWN_GROUP";
  }
}

// QZ_OK is not listed, so success also gives nullptr; callers must check before printing the
// result as a string.
const char* resultName(uint16_t result) {
  switch (result) {
    case QZERR_RD_NO_OBJ_AVAILABLE: return "QZERR_RD_NO_OBJ_AVAILABLE";
    case QZERR_WR_BUFFER_FULL: return "QZERR_WR_BUFFER_FULL";
    case QZERR_SET_EVENT: return "QZERR_SET_EVENT";
    case QZERR_CHANNEL_OPEN: return "QZERR_CHANNEL_OPEN";
    case QZERR_BOARDNUMBER: return "QZERR_BOARDNUMBER";
    case QZERR_ILLEGALOBJECT: return "QZERR_ILLEGALOBJECT";
    default: return nullptr;
  }
}

}  // namespace qz
