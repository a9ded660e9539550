/*
 * Turns the numeric identifiers, flags and codes of the J2534 API into the text that the trace
 * prints. Constant tables pair each number with its text; single values go through a first-match
 * search and flag words through a bit-by-bit scan, both of which return a fresh string. The IOCTL
 * table does a second job: PassThruIoctl takes its pointer checks and its choice between device
 * and channel from it, so an edit there changes API behaviour as well as trace text. Nothing here
 * is modified at run time, so calls may come in any order and from several threads.
 */
#include "api/Names.h"

#include <cstdio>
#include <span>

#include "j2534.h"

namespace names {
namespace {

// One table row. The name must not be null, because lookup() builds a std::string straight from
// it.
struct Named {
  uint32_t value;
  const char* name;
};

std::string unknown(uint32_t value) {
  // The longest result, such as UNKNOWN(0x0000ABCD), takes 19 characters and the terminator, so it
  // fits.
  char text[32];
  std::snprintf(text, sizeof text, "UNKNOWN(0x%08X)", value);
  return text;
}

// Scans from the front and stops at the first equal value, so if a table held a value twice, only
// the earlier name would ever be returned.
std::string lookup(std::span<const Named> table, uint32_t value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return unknown(value);
}

// Names come out in table order, not bit order. For kRxStatusBits and bits 0x180 the result is
// "(0x00000180) CAN_29BIT_Id | ISO15765_ADDR_TYPE". A bit without a row shows only in the hex
// head, and bits 0 gives the head alone.
std::string bitsText(std::span<const Named> table, uint32_t bits) {
  char head[16];
  std::snprintf(head, sizeof head, "(0x%08X)", bits);
  std::string text = head;
  bool first = true;
  for (const Named& entry : table) {
    // Any shared bit counts as a match, and the scan goes on afterwards, so two rows with the same
    // mask both print.
    if ((bits & entry.value) == 0) continue;
    // The separator has no trailing space because each bit name starts with one; a new row needs
    // that leading space too.
    if (!first) text += " |";
    text += entry.name;
    first = false;
  }
  return text;
}

// The text is not always the constant's spelling: SW_CAN_PS prints as SWCAN. Row 0x00 gives a name
// to the protocol value 0 that PassThruOpen passes to remember() for a device ID.
constexpr Named kProtocols[] = {
    {0x00, "DEVICE_ID"},        {J1850VPW, "J1850VPW"},         {J1850PWM, "J1850PWM"},
    {ISO9141, "ISO9141"},       {ISO14230, "ISO14230"},         {CAN, "CAN"},
    {ISO15765, "ISO15765"},     {SCI_A_ENGINE, "SCI_A_ENGINE"}, {SCI_A_TRANS, "SCI_A_TRANS"},
    {SCI_B_ENGINE, "SCI_B_ENGINE"}, {SCI_B_TRANS, "SCI_B_TRANS"}, {J1850VPW_PS, "J1850VPW_PS"},
    {J1850PWM_PS, "J1850PWM_PS"}, {ISO9141_PS, "ISO9141_PS"},   {ISO14230_PS, "ISO14230_PS"},
    {CAN_PS, "CAN_PS"},         {ISO15765_PS, "ISO15765_PS"},   {J2610_PS, "J2610_PS"},
    {SW_ISO15765_PS, "SW_ISO15765"}, {SW_CAN_PS, "SWCAN"},      {CAN_CH1, "CAN_CH1"},
    {ISO9141_CH1, "ISO9141_CH1"}, {ISO14230_CH1, "ISO14230_CH1"}, {ISO9141_2, "ISO9141_2"},
    {ISO14230_2, "ISO14230_2"},
};

using T = IoctlTarget;
// Columns are id, name, needsInput, needsOutput and target. A true flag makes PassThruIoctl reject
// a null pointer before the work starts; deviceIoctl and scanPins dereference without a check of
// their own and rely on it. FAST_INIT has both flags false, so its null pointers reach the
// channel. A row with target Device also needs a case in deviceIoctl, or the call ends in
// ERR_INVALID_IOCTL_ID.
constexpr IoctlInfo kIoctls[] = {
    {GET_CONFIG, "GET_CONFIG", true, false, T::Channel},
    {SET_CONFIG, "SET_CONFIG", true, false, T::Channel},
    {READ_VBATT, "READ_VBATT", false, true, T::Device},
    {FIVE_BAUD_INIT, "FIVE_BAUD_INIT", true, true, T::Channel},
    {FAST_INIT, "FAST_INIT", false, false, T::Channel},
    {CLEAR_TX_BUFFER, "CLEAR_TX_BUFFER", false, false, T::Channel},
    {CLEAR_RX_BUFFER, "CLEAR_RX_BUFFER", false, false, T::Channel},
    {CLEAR_PERIODIC_MSGS, "CLEAR_PERIODIC_MSGS", false, false, T::Channel},
    {CLEAR_MSG_FILTERS, "CLEAR_MSG_FILTERS", false, false, T::Channel},
    {CLEAR_FUNCT_MSG_LOOKUP_TABLE, "CLEAR_FUNCT_MSG_LOOKUP_TABLE", false, false, T::Channel},
    {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, "ADD_TO_FUNCT_MSG_LOOKUP_TABLE", true, false, T::Channel},
    {DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE", true, false,
     T::Channel},
    {READ_PROG_VOLTAGE, "READ_PROG_VOLTAGE", false, true, T::Device},
    {SW_CAN_HS, nullptr, false, false, T::Channel},
    {SW_CAN_NS, nullptr, false, false, T::Channel},
    {K_LINE_MULTIPLEXER_CONTROL, "K_LINE_MULTIPLEXER_CONTROL", true, false, T::Channel},
    {READ_VBATT_PIN_1, "READ_VBATT_PIN_1", false, true, T::Device},
    {SELFTEST, "SELFTEST", true, true, T::Device},
    {CAN_SET_BTR, "CAN_SET_BTR", true, false, T::Channel},
    {CAN_MULTIPLEXER_CONTROL, "CAN_MULTIPLEXER_CONTROL", true, false, T::Channel},
    {GET_HARDWARE_INFO, "GET_HARDWARE_INFO", true, true, T::Device},
    {GET_TRACE_INFO, "GET_TRACE_INFO", false, true, T::Device},
    {CAN_READ_ERROR_REGISTERS, nullptr, false, true, T::Channel},
    {CAN_SET_MODE, nullptr, true, false, T::Channel},
};
// Has static storage, so ioctlInfo() can return a reference to it. Its id 0 is not the id that was
// asked for.
constexpr IoctlInfo kInvalidIoctl = {0, nullptr, false, false, T::Invalid};

constexpr Named kParameters[] = {
    {DATA_RATE, "DATA_RATE"},     {LOOPBACK, "LOOPBACK"},
    {NODE_ADDRESS, "NODE_ADDRESS"}, {NETWORK_LINE, "NETWORK_LINE"},
    {P1_MIN, "P1_MIN"},           {P1_MAX, "P1_MAX"},
    {P2_MIN, "P2_MIN"},           {P2_MAX, "P2_MAX"},
    {P3_MIN, "P3_MIN"},           {P3_MAX, "P3_MAX"},
    {P4_MIN, "P4_MIN"},           {P4_MAX, "P4_MAX"},
    {W1, "W1"},                   {W2, "W2"},
    {W3, "W3"},                   {W4, "W4"},
    {W5, "W5"},                   {TIDLE, "TIdLE"},
    {TINIL, "TINIL"},             {TWUP, "TWUP"},
    {PARITY, "PARITY"},           {BIT_SAMPLE_POINT, "BIT_SAMPLE_POINT"},
    {SYNC_JUMP_WIDTH, "SYNC_JUMP_WIdTH"}, {W0, "W0"},
    {T1_MAX, "T1_MAX"},           {T2_MAX, "T2_MAX"},
    {T4_MAX, "T4_MAX"},           {T5_MAX, "T5_MAX"},
    {ISO15765_BS, "ISO15765_BS"}, {ISO15765_STMIN, "ISO15765_STMIN"},
    {DATA_BITS, "DATA_BITS"},     {FIVE_BAUD_MOD, "FIVE_BAUD_MOD"},
    {BS_TX, "BS_TX"},             {STMIN_TX, "STMIN_TX"},
    {T3_MAX, "T3_MAX"},           {ISO15765_WFT_MAX, "ISO15765_WFT_MAX"},
    {CAN_MIXED_FORMAT, "CAN_MIXED_FORMAT"}, {J1962_PINS, "J1962_PINS"},
};

constexpr Named kOnOff[] = {{0, "OFF"}, {1, "ON"}};
constexpr Named kNetworkLine[] = {{0, "BUS_NORMAL"}, {1, "BUS_PLUS"}, {2, "BUS_MINUS"}};
constexpr Named kParity[] = {{0, "NO_PARITY"}, {1, "ODD_PARITY"}, {2, "EVEN_PARITY"}};
constexpr Named kDataBits[] = {{0, "8 Databits"}, {1, "7 Databits"}};
constexpr Named kFiveBaudMod[] = {{0, "Fivebaud - 14230 Init"},
                                  {1, "Fivebaud - Keybyte Init"},
                                  {2, "Fivebaud - Addrbyte Init"},
                                  {3, "Fivebaud - 9141 Init"}};
// Links a parameter to the table that names its values. The span only views that table, which must
// therefore have static storage.
struct ValueNames {
  uint32_t parameter;
  std::span<const Named> names;
};
// A parameter listed here has its values printed as names; leaving one out makes them print as
// decimal numbers.
constexpr ValueNames kValueNames[] = {
    {LOOPBACK, kOnOff},  {NETWORK_LINE, kNetworkLine},   {PARITY, kParity},
    {DATA_BITS, kDataBits}, {FIVE_BAUD_MOD, kFiveBaudMod},
};

constexpr Named kFilterTypes[] = {
    {PASS_FILTER, "PASS_FILTER"}, {BLOCK_FILTER, "BLOCK_FILTER"},
    {FLOW_CONTROL_FILTER, "FLOW_CONTROL_FILTER"}};

constexpr Named kErrors[] = {
    {STATUS_NOERROR, "STATUS_NOERROR"},
    {ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED"},
    {ERR_INVALID_CHANNEL_ID, "ERR_INVALID_CHANNEL_ID"},
    {ERR_INVALID_PROTOCOL_ID, "ERR_INVALID_PROTOCOL_ID"},
    {ERR_NULL_PARAMETER, "ERR_NULL_PARAMETER"},
    {ERR_INVALID_IOCTL_VALUE, "ERR_INVALID_IOCTL_VALUE"},
    {ERR_INVALID_FLAGS, "ERR_INVALID_FLAGS"},
    {ERR_FAILED, "ERR_FAILED"},
    {ERR_DEVICE_NOT_CONNECTED, "ERR_DEVICE_NOT_CONNECTED"},
    {ERR_TIMEOUT, "ERR_TIMEOUT"},
    {ERR_INVALID_MSG, "ERR_INVALID_MSG"},
    {ERR_INVALID_TIME_INTERVAL, "ERR_INVALID_TIME_INTERVAL"},
    {ERR_EXCEEDED_LIMIT, "ERR_EXCEEDED_LIMIT"},
    {ERR_INVALID_MSG_ID, "ERR_INVALID_MSG_ID"},
    {ERR_DEVICE_IN_USE, "ERR_DEVICE_IN_USE"},
    {ERR_INVALID_IOCTL_ID, "ERR_INVALID_IOCTL_ID"},
    {ERR_BUFFER_EMPTY, "ERR_BUFFER_EMPTY"},
    {ERR_BUFFER_FULL, "ERR_BUFFER_FULL"},
    {ERR_BUFFER_OVERFLOW, "ERR_BUFFER_OVERFLOW"},
    {ERR_PIN_INVALID, "ERR_PIN_INVALID"},
    {ERR_CHANNEL_IN_USE, "ERR_CHANNEL_IN_USE"},
    {ERR_MSG_PROTOCOL_ID, "ERR_MSG_PROTOCOL_ID"},
    {ERR_INVALID_FILTER_ID, "ERR_INVALID_FILTER_ID"},
    {ERR_NO_FLOW_CONTROL, "ERR_NO_FLOW_CONTROL"},
    {ERR_NOT_UNIQUE, "ERR_NOT_UNIQUE"},
};

// Bit names in the order the trace lists them.
constexpr Named kRxStatusBits[] = {
    {0x100, " CAN_29BIT_Id"},          {RX_BREAK, " RX_BREAK"},
    {ISO15765_PADDING_ERROR, " ISO15765_PADDING_ERROR"},
    {0x80, " ISO15765_ADDR_TYPE"},     {TX_DONE, " TX_DONE"},
    {START_OF_MESSAGE, " START_OF_MESSAGE"}, {TX_MSG_TYPE, " TX_MSG_TYPE"},
};
// 0x200 appears twice on purpose: the trace prints both of its names.
constexpr Named kTxFlagBits[] = {
    {SCI_TX_VOLTAGE, " SCI_TX_VOLTAGE"},  {SCI_MODE, " SCI_MODE"},
    {WAIT_P3_MIN_ONLY, " WAIT_P3_MIN_ONLY"}, {CAN_29BIT_ID, " CAN_29BIT_Id"},
    {ISO9141_NO_CHECKSUM, " ISO9141_NO_CHECKSUM"}, {ISO15765_ADDR_TYPE, " ISO15765_ADDR_TYPE"},
    {ISO15765_FRAME_PAD, " ISO15765_FRAME_PAD"},
};

}  // namespace

std::string protocolName(uint32_t protocolId) { return lookup(kProtocols, protocolId); }

const IoctlInfo& ioctlInfo(uint32_t ioctlId) {
  for (const IoctlInfo& entry : kIoctls) {
    // Returns a reference into the constant table, so callers may keep it and need not free
    // anything.
    if (entry.id == ioctlId) return entry;
  }
  return kInvalidIoctl;
}

std::string ioctlName(uint32_t ioctlId) {
  const IoctlInfo& info = ioctlInfo(ioctlId);
  // A null name covers both an unknown id and a known one without a trace name, such as SW_CAN_HS.
  // The text is built from the argument because the fallback entry does not hold the requested id.
  return info.name != nullptr ? info.name : unknown(ioctlId);
}

std::string parameterName(uint32_t parameterId) { return lookup(kParameters, parameterId); }

std::string parameterValueText(uint32_t parameterId, uint32_t value) {
  for (const ValueNames& entry : kValueNames) {
    // Once the parameter is found its table decides alone: PARITY with 2 gives EVEN_PARITY, while
    // PARITY with 5 gives UNKNOWN(0x00000005), not "5".
    if (entry.parameter == parameterId) return lookup(entry.names, value);
  }
  // The cast makes large values print as negative numbers: 0xFFFFFFFF becomes "-1", while 500000
  // stays "500000".
  return std::to_string(static_cast<int32_t>(value));
}

std::string filterTypeName(uint32_t filterType) { return lookup(kFilterTypes, filterType); }

std::string voltageName(uint32_t voltage) {
  // The two special settings are tested first, since they would otherwise print as very large
  // millivolt numbers.
  if (voltage == SHORT_TO_GROUND) return "SHORT_TO_GROUND";
  if (voltage == VOLTAGE_OFF) return "VOLTAGE_OFF";
  return std::to_string(voltage);
}

std::string errorName(uint32_t code) { return lookup(kErrors, code); }

std::string rxStatusText(uint32_t bits) { return bitsText(kRxStatusBits, bits); }
std::string txFlagsText(uint32_t bits) { return bitsText(kTxFlagBits, bits); }

}  // namespace names
