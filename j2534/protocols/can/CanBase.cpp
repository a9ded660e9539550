/*
 * Translates CAN messages, filters and periodic messages between the J2534 structures and the byte
 * frames of the box. Transmit frames are built into a caller's buffer, while filter, periodic and
 * mode requests are sent as commands that wait for an answer and throw when it is not the expected
 * one. Received records are converted in place. Identifiers pass through the canid helpers with
 * the board number, because their byte layout depends on the hardware. The methods that take a
 * protocol ID let one channel address the handle of another protocol with the same code.
 */
#include "can/CanBase.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/CommandFrame.h"
#include "common/ErrorException.h"
#include "can/CanId.h"
#include "can/CanParams.h"

namespace {

// Flags byte of a CAN transmit frame.
constexpr uint8_t kTx29Bit = 0x40;
constexpr uint8_t kTxHighVoltage = 0x04;
constexpr uint8_t kTxLastBlocking = 0x80;
// Trailer byte and filter flags byte: 29-bit identifier.
constexpr uint8_t kTrailer29Bit = 0x80;
constexpr uint8_t kFilter29Bit = 0x80;
constexpr uint8_t kFilterMarker = 0x80;

constexpr canparam::Range kCanRanges[] = {
    {LOOPBACK, 0, 1},
    {BIT_SAMPLE_POINT, 0, 100},
    {SYNC_JUMP_WIDTH, 0, 100},
};

bool is29Bit(uint32_t flags) { return (flags & CAN_29BIT_ID) != 0; }

// The low bits count the data bytes after the identifier and the top bit marks a 29-bit
// identifier, so a 29-bit frame with eight data bytes gives 0x88.
uint8_t trailer(const PASSTHRU_MSG& msg) {
  return static_cast<uint8_t>((is29Bit(msg.TxFlags) ? kTrailer29Bit : 0) |
                              (msg.DataSize - CP_CAN_BASE::kMinCanDataSize));
}

// The marker sets the top bit, so filter 3 becomes 0x83 and can exist beside an unmarked filter 3.
// This keeps them apart as long as filter numbers stay below 0x80.
uint8_t indexByte(uint32_t index, bool marker) {
  return static_cast<uint8_t>((index & 0xFF) | (marker ? kFilterMarker : 0));
}

// The length goes low byte first and counts the payload only, not the header or the end byte. A
// payload of 14 bytes is written as 0x0E, 0x00.
void putFrameHeader(uint8_t* buffer, uint8_t handle, uint8_t code, uint32_t payloadLength) {
  buffer[0] = frame::kStart;
  buffer[1] = handle;
  buffer[2] = static_cast<uint8_t>(payloadLength & 0xFF);
  buffer[3] = static_cast<uint8_t>(payloadLength >> 8);
  buffer[4] = code;
}

}  // namespace

CP_CAN_BASE::CP_CAN_BASE() { dataRate_ = 500000.0f; }

// The second test compares the 29-bit bit of message and channel, so it refuses an 11-bit message
// on a 29-bit channel as well as the reverse.
bool CP_CAN_BASE::idSizeAllowed(uint32_t txFlags) const {
  return (connectFlags_ & CAN_ID_BOTH) != 0 ||
         (txFlags & CAN_29BIT_ID) == (connectFlags_ & CAN_29BIT_ID);
}

// Reports a bad message by returning false, whereas the frame builder throws for a bad size.
bool CP_CAN_BASE::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return idSizeAllowed(msg.TxFlags) && msg.DataSize >= kMinCanDataSize &&
         msg.DataSize <= kMaxCanDataSize;
}

uint32_t CP_CAN_BASE::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  return buildCanTxFrame(msg, buffer, lastBlocking, protocolId_);
}

uint32_t CP_CAN_BASE::buildCanTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking,
                                      uint32_t protocolId) const {
  // The size is tested before anything is written, since n - 4 in the copy below would wrap to a
  // huge length for a message shorter than its identifier.
  if (msg.DataSize < kMinCanDataSize || msg.DataSize > kMaxCanDataSize)
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  const uint32_t n = msg.DataSize;
  // The two added bytes are the flags byte in front and the trailer behind. A 12-byte message
  // gives 1 + 4 + 8 + 1 = 14.
  const uint32_t payload = n + 2;
  putFrameHeader(buffer, HandleForProtocol(protocolId), CMD_TRANSMIT, payload);
  uint8_t* p = buffer + frame::kHeaderSize;
  *p++ = static_cast<uint8_t>((is29Bit(msg.TxFlags) ? kTx29Bit : 0) |
                              ((msg.TxFlags & SW_CAN_HV_TX) ? kTxHighVoltage : 0) |
                              (lastBlocking ? kTxLastBlocking : 0));
  canid::encode(msg.Data, is29Bit(msg.TxFlags), boardNumber_, p);
  p += 4;
  std::memcpy(p, msg.Data + 4, n - 4);
  p += n - 4;
  *p++ = trailer(msg);
  *p = frame::kEnd;
  // The full frame length, with the header and end byte that the payload count leaves out; the
  // buffer must hold this many bytes.
  return payload + frame::kOverhead;
}

void CP_CAN_BASE::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t) { convertCanRx(msg); }

void CP_CAN_BASE::convertCanRx(PASSTHRU_MSG& msg) const {
  // An empty record has no trailer, and reading Data[size - 1] would index outside the array.
  if (msg.DataSize == 0) {
    msg.ExtraDataIndex = 0;
    return;
  }
  // Caps the reported size to the array so that the trailer lookup stays inside Data.
  const uint32_t size = std::min<uint32_t>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE);
  // The trailer is the last byte and must be read before the identifier is decoded, because the
  // decoding depends on the identifier size.
  const bool ext = (msg.Data[size - 1] & kTrailer29Bit) != 0;
  if (ext) msg.RxStatus |= CAN_29BIT_ID_RX;
  canid::writeBe32(msg.Data, canid::decode(msg.Data, ext, boardNumber_));
  // Drops the trailer from the message: a record of 13 bytes becomes 12, four for the identifier
  // and eight of data.
  msg.DataSize = size - 1;
  msg.ExtraDataIndex = msg.DataSize;
}

void CP_CAN_BASE::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  StartCanPeriodicMsg(msg, slot, interval, protocolId_);
}

void CP_CAN_BASE::StopPeriodicMsg(uint32_t msgId) { StopCanPeriodicMsg(msgId, protocolId_); }

void CP_CAN_BASE::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                                 uint32_t filterId) {
  StartCanFilter(type, mask, pattern, flowControl, filterId, protocolId_, false);
}

void CP_CAN_BASE::StopMsgFilter(uint32_t filterId) { StopCanFilter(filterId, protocolId_, false); }

// Sends three commands in a fixed order: pattern, mask, enable. Each must be answered before the
// next goes out, and a failure throws, so the enable command is not sent for a filter whose
// pattern or mask was refused. The flow control message is ignored here.
void CP_CAN_BASE::StartCanFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG*,
                                 uint32_t filterId, uint32_t protocolId, bool marker) {
  if (mask == nullptr || pattern == nullptr) fail(ERR_NULL_PARAMETER, "invalid Filter");
  if (mask->DataSize < kMinCanDataSize || mask->DataSize > kMaxCanDataSize)
    fail(ERR_INVALID_MSG, "invalid Maskmessageformat");
  if (pattern->DataSize < kMinCanDataSize || pattern->DataSize > kMaxCanDataSize)
    fail(ERR_INVALID_MSG, "invalid Patternmessageformat");
  // Pattern and mask share one identifier layout below, so their identifier sizes must be equal.
  if ((mask->TxFlags & CAN_29BIT_ID) != (pattern->TxFlags & CAN_29BIT_ID))
    fail(ERR_INVALID_MSG, "Maskmessageformat does not match Patternmessageformat");
  if (type != PASS_FILTER && type != BLOCK_FILTER) fail(ERR_FAILED, "invalid Filtertype");
  if (!idSizeAllowed(pattern->TxFlags)) fail(ERR_INVALID_MSG, "invalid Frameformat");

  // Trailing zero bytes of the mask compare nothing; they are not sent.
  uint32_t length = mask->DataSize;
  while (length > kMinCanDataSize && mask->Data[length - 1] == 0) --length;

  // Pattern bytes beyond the pattern's own DataSize are taken as 0.
  uint8_t patternData[kMaxCanDataSize] = {};
  std::memcpy(patternData, pattern->Data, pattern->DataSize);

  const bool ext = is29Bit(pattern->TxFlags);
  const uint8_t handle = HandleForProtocol(protocolId);
  const uint8_t index = indexByte(filterId, marker);
  uint8_t payload[2 + kMaxCanDataSize] = {};
  // The length found from the mask is used for both commands, so pattern and mask cover the same
  // bytes. A 12-byte mask whose only nonzero data byte is the first gives length 5 and n = 7,
  // counting the index and flags bytes.
  const auto n = static_cast<uint16_t>(length + 2);

  payload[0] = index;
  payload[1] = ext ? kFilter29Bit : 0;
  canid::encode(patternData, ext, boardNumber_, payload + 2);
  std::memcpy(payload + 6, patternData + 4, length - 4);
  if (!commandAnswered(handle, CMD_FILTER_PATTERN, payload, n))
    fail(ERR_FAILED, "Hardware could not enable filter");

  // The mask carries this bit for 11-bit filters too, unlike the pattern, whose flags byte is 0 in
  // that case.
  payload[1] = kFilter29Bit;
  // In the plain layout the identifier goes out lowest byte first, the reverse of its order in
  // Data. An 11-bit mask of 0x00000700 becomes 0x00, 0xFF, 0xFF, 0xFF, since 0x07 | 0xF8 is 0xFF.
  if (canid::plainLayout(boardNumber_)) {
    payload[2] = mask->Data[3];
    if (ext) {
      payload[3] = mask->Data[2];
      payload[4] = mask->Data[1];
      payload[5] = mask->Data[0];
    } else {
      // Bits above the 11-bit identifier are "don't care" in the controller.
      payload[3] = mask->Data[2] | 0xF8;
      payload[4] = 0xFF;
      payload[5] = 0xFF;
    }
  } else {
    // Other boards get the mask through the same encoding as the pattern, so that mask bits line
    // up with the identifier bits they select.
    canid::encode(mask->Data, ext, boardNumber_, payload + 2);
  }
  std::memcpy(payload + 6, mask->Data + 4, length - 4);
  if (!commandAnswered(handle, CMD_FILTER_MASK, payload, n))
    fail(ERR_FAILED, "Hardware could not enable filter");

  const uint8_t enable[2] = {index, static_cast<uint8_t>(type)};
  if (!commandAnswered(handle, CMD_ENABLE_FILTER, enable, 2))
    fail(ERR_FAILED, "Hardware could not enable filter");
}

// The marker must be the one used at the start, otherwise the index byte names a different filter.
void CP_CAN_BASE::StopCanFilter(uint32_t filterId, uint32_t protocolId, bool marker) {
  const uint8_t index = indexByte(filterId, marker);
  if (!commandAnswered(HandleForProtocol(protocolId), CMD_STOP_FILTER, &index, 1))
    fail(ERR_FAILED, "Hardware could not stop message filter");
}

// The payload is the slot, the interval low byte first, the identifier, the data and the trailer.
// A 12-byte message takes 3 + 4 + 8 + 1 = 16 bytes, with the trailer at index n + 3 = 15. Only 16
// bits of the interval are sent, so it must not exceed 65535; 1000 goes out as 0xE8, 0x03.
void CP_CAN_BASE::StartCanPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval,
                                      uint32_t protocolId) {
  if (!idSizeAllowed(msg.TxFlags)) fail(ERR_INVALID_MSG, "invalid Frameformat");
  if (msg.DataSize < kMinCanDataSize || msg.DataSize > kMaxCanDataSize)
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  const uint32_t n = msg.DataSize;
  uint8_t payload[4 + kMaxCanDataSize] = {};
  payload[0] = static_cast<uint8_t>(slot);
  payload[1] = static_cast<uint8_t>(interval & 0xFF);
  payload[2] = static_cast<uint8_t>((interval >> 8) & 0xFF);
  canid::encode(msg.Data, is29Bit(msg.TxFlags), boardNumber_, payload + 3);
  std::memcpy(payload + 7, msg.Data + 4, n - 4);
  payload[n + 3] = trailer(msg);
  if (!commandAnswered(HandleForProtocol(protocolId), CMD_START_PERIODIC_MSG, payload,
                       static_cast<uint16_t>(n + 4)))
    fail(ERR_FAILED, "Hardware could not start periodic transmitter");
}

void CP_CAN_BASE::StopCanPeriodicMsg(uint32_t slot, uint32_t protocolId) {
  const auto slotByte = static_cast<uint8_t>(slot & 0xFF);
  if (!commandAnswered(HandleForProtocol(protocolId), CMD_STOP_PERIODIC_MSG, &slotByte, 1))
    fail(ERR_FAILED, "Hardware could not stop periodic transmitter");
}

// Success is an answer byte of 1 for switching on and off alike. Another value and a command that
// throws both end as ERR_TIMEOUT, so callers have a single error to handle.
void CP_CAN_BASE::SwitchSwcBaudrate(bool on) {
  const uint8_t value = on ? 1 : 0;
  bool switched = false;
  try {
    const PASSTHRU_MSG& a = command(Handle(), CMD_SWCAN_SPEED, &value, 1, 1);
    switched = a.Data[0] == 1;
  } catch (const CErrorException&) {
    switched = false;  // no answer is a failed switch as well
  }
  if (!switched) fail(ERR_TIMEOUT, "Switch Single Wire Baudrate failed");
}

void CP_CAN_BASE::SetCanMode(uint8_t mode) {
  if (!commandAnswered(Handle(), CMD_CAN_SET_MODE, &mode, 1))
    fail(ERR_FAILED, "Hardware could not set Mode");
}

// The size is checked before the copy, so the caller's four-byte buffer stays untouched when the
// answer has another length.
void CP_CAN_BASE::ReadCanErrorRegisters(uint8_t* out) {
  const PASSTHRU_MSG& a = command(Handle(), CMD_CAN_READ_ERROR_REGISTERS, nullptr, 0);
  if (a.DataSize != 4) fail(ERR_FAILED, "could not read error registers");
  std::memcpy(out, a.Data, 4);
}

void CP_CAN_BASE::SetCanBtr(uint16_t value) {
  // The register value goes low byte first: 0x2301 is sent as 0x01, 0x23.
  const uint8_t payload[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  if (!commandAnswered(Handle(), CMD_CAN_SET_BTR, payload, 2))
    fail(ERR_FAILED, "Hardware could not set BTR Register");
}

void CP_CAN_BASE::selectPhysicalLayer(const void* pInput) {
  if (pInput == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL input");
  // The caller must supply a full 32-bit value even though just its low byte is sent.
  const auto layer = static_cast<uint8_t>(*static_cast<const uint32_t*>(pInput) & 0xFF);
  if (!commandAnswered(Handle(), CMD_CAN_MULTIPLEXER_CONTROL, &layer, 1))
    fail(ERR_FAILED, "Hardware could not select physical Layer");
}

void CP_CAN_BASE::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      // Throws, so control does not run on into the CAN_SET_BTR case below.
      J2534_THROW(ERR_NOT_SUPPORTED, "CAN : unsupported IOCTL_ID", "CAN : unsupported IOCTL_ID");
    case CAN_SET_BTR:
      if (pInput == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL input");
      SetCanBtr(static_cast<uint16_t>(*static_cast<const uint32_t*>(pInput) & 0xFFFF));
      return;
    case CAN_READ_ERROR_REGISTERS:
      if (pOutput == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL output");
      ReadCanErrorRegisters(static_cast<uint8_t*>(pOutput));
      return;
    case CAN_SET_MODE:
      if (pInput == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL input");
      SetCanMode(static_cast<uint8_t>(*static_cast<const uint32_t*>(pInput) & 0xFF));
      return;
    default:
      // Requests that are not specific to CAN are left to the common base class.
      CPBase::Ioctl(ioctlId, pInput, pOutput);
  }
}

// A read only has to name a known parameter, while a write must also pass the value check. The
// data rate is tested against a list of rates and has its own error code; the other parameters use
// a range table and report ERR_NOT_SUPPORTED both for an unknown ID and for a bad value.
void CP_CAN_BASE::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == DATA_RATE) {
    if (isSet && !canparam::rateAccepted(value, canparam::kCanRates))
      fail(ERR_INVALID_BAUDRATE, "Value out of range");
    return;
  }
  const canparam::Range* range = canparam::findRange(kCanRanges, id);
  if (range == nullptr) fail(ERR_NOT_SUPPORTED, "unsupported Parameter");
  if (isSet && !canparam::inRange(*range, value)) fail(ERR_NOT_SUPPORTED, "Value out of range");
}

// The label starts both error texts, so the message shows which protocol refused the pins.
void CP_CAN_BASE::checkCanPins(uint32_t value, const char* label) {
  if (canparam::canPinsValid(value)) return;
  const std::string name(label);
  J2534_THROW(ERR_PIN_INVALID, name + " : Value invalid", name + " : J1962_PINS invalid value");
}

// The answer is returned by value. Callers bind it to a const reference, which keeps that copy
// alive until the end of their scope.
PASSTHRU_MSG CP_CAN_BASE::command(uint8_t handle, uint8_t code, const uint8_t* payload,
                                  uint16_t n, uint32_t expectedDataSize) {
  const std::vector<uint8_t> f = buildFrame(handle, code, payload, n);
  PASSTHRU_MSG answer;
  ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, kCommandTimeoutMs,
              expectedDataSize);
  return answer;
}

// Returns false only for an answer that is not exactly one byte with the expected status.
// Exceptions from the command itself pass through, so a caller's own error text covers just a
// refusal by the box.
bool CP_CAN_BASE::commandAnswered(uint8_t handle, uint8_t code, const uint8_t* payload,
                                  uint16_t n, uint8_t status) {
  const PASSTHRU_MSG& a = command(handle, code, payload, n);
  return a.DataSize == 1 && a.Data[0] == status;
}
