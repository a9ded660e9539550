/*
 * Turns ISO 15765 messages, filters and periodic transmissions into box commands, and received
 * records back into messages. One channel can also carry raw CAN: such traffic is recognised by
 * protocol ID, by filter or periodic IDs from J2534_RAW_CAN_ID_BASE up, or by a status bit on
 * reception, and is handed to the CAN base class. Outgoing and filter operations of that kind
 * require mixedFormat_ to be nonzero. flowControl_ mirrors the filters enabled in the box, and
 * CheckTxMsg consults it before letting a segmented message through. The pin-switched variant
 * chooses both its ISO handle and its raw CAN controller at start.
 */
#include "iso15765/Iso15765.h"

#include <cstring>
#include <utility>

#include "transport/CommandFrame.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "can/CanId.h"
#include "can/CanParams.h"

namespace {

// Flags byte of ISO 15765 transmit, filter and periodic commands.
constexpr uint8_t kFlag29Bit = 0x80;
constexpr uint8_t kFlagExtended = 0x40;
constexpr uint8_t kFlagPad = 0x10;
// This bit and the high-voltage bit are added only by BuildTxFrame; flagsByte leaves them out, so
// filter and periodic commands do not carry them.
constexpr uint8_t kFlagLastBlocking = 0x08;
constexpr uint8_t kFlagHighVoltage = 0x04;

// Status byte of a received record.
constexpr uint8_t kRxRawCan = 0x10;
constexpr uint8_t kRx29Bit = 0x80;
constexpr uint8_t kRxExtended = 0x40;
constexpr uint8_t kRxPaddingError = 0x04;
// The two low bits are one field with four kinds, not two flags. Mask before comparing: 3 means
// transmit done, not an echo that is also a first frame, and 0 is an ordinary received message.
constexpr uint8_t kRxKindMask = 0x03;
constexpr uint8_t kRxEcho = 0x01;
constexpr uint8_t kRxFirstFrame = 0x02;
constexpr uint8_t kRxTxDone = 0x03;

// Filter type byte the box expects with flow-control filter commands.
constexpr uint8_t kFlowControlType = FLOW_CONTROL_FILTER;
// Answer status of the flow-control filter part commands (0x1C, 0x1D, 0x1E).
constexpr uint8_t kFilterPartAccepted = 0;

// Bits on the bus besides the data bytes of a frame, for the first-frame
// time correction: 11-bit and 29-bit identifier frames.
constexpr uint32_t kFrameBits11 = 6;
constexpr uint32_t kFrameBits29 = 34;

// The optional last pair admits one value outside the range: BS_TX takes 0 to 255 and 0xFFFF,
// while 256 is refused.
constexpr canparam::Range kIsoRanges[] = {
    {ISO15765_BS, 0, 255},
    {ISO15765_STMIN, 0, 255},
    {ISO15765_WFT_MAX, 0, 255},
    {BS_TX, 0, 255, true, 0xFFFF},
    {STMIN_TX, 0, 255, true, 0xFFFF},
    {CP_ISO15765::kVendorParam, 0, 255},
    {CAN_MIXED_FORMAT, 0, 2},
};

uint32_t addressBytes(uint32_t txFlags) { return (txFlags & ISO15765_ADDR_TYPE) ? 1 : 0; }

// Identifier bytes of the record (little-endian) into message order.
void reverseId(uint8_t* data) {
  std::swap(data[0], data[3]);
  std::swap(data[1], data[2]);
}

// Message identifier (big-endian data bytes 0..3) little-endian into out.
void putIdLe(const uint8_t* data, uint8_t* out) {
  out[0] = data[3];
  out[1] = data[2];
  out[2] = data[1];
  out[3] = data[0];
}

// The zero test keeps the unsigned DataSize of an empty record from wrapping round to a huge
// length.
void dropLastByte(PASSTHRU_MSG& msg) {
  if (msg.DataSize > 0) --msg.DataSize;
}

}  // namespace

CP_ISO15765::CP_ISO15765() {
  protocolId_ = ISO15765;
  name_ = "ISO15765";
  filters_.resize(kFilterSlots);
}

// Two IDs are compared because they can differ: on the pin-switched channel messages carry CAN_PS,
// while the hardware protocol becomes CAN or CAN_CH1 at start.
bool CP_ISO15765::isRawCan(const PASSTHRU_MSG& msg) const {
  return msg.ProtocolID == rawCanProtocol_ || msg.ProtocolID == rawCanHwProtocol_;
}

void CP_ISO15765::requireMixedFormat() const {
  if (mixedFormat_ == 0) fail(ERR_MSG_PROTOCOL_ID, "ERR_MSG_PROTOCOL_ID");
}

uint8_t CP_ISO15765::flagsByte(uint32_t txFlags) const {
  return static_cast<uint8_t>(((txFlags & CAN_29BIT_ID) ? kFlag29Bit : 0) |
                              ((txFlags & ISO15765_ADDR_TYPE) ? kFlagExtended : 0) |
                              ((txFlags & ISO15765_FRAME_PAD) ? kFlagPad : 0));
}

// Size and identifier errors return false, whereas disabled mixed format and missing flow control
// throw, so that the caller gets their specific error code.
bool CP_ISO15765::CheckTxMsg(const PASSTHRU_MSG& msg) {
  if (isRawCan(msg)) {
    requireMixedFormat();
    return CP_CAN_BASE::CheckTxMsg(msg);
  }
  // With extended addressing the address byte travels in Data[4] and counts in DataSize, so both
  // limits move up by one.
  const uint32_t e = addressBytes(msg.TxFlags);
  if (!idSizeAllowed(msg.TxFlags)) return false;
  if (msg.DataSize < 4 + e || msg.DataSize > 4 + e + kMaxPayload) return false;
  if (msg.DataSize <= kMaxUnsegmented) return true;
  // A segmented message cannot go out without the receiver's flow control.
  if (!flowControl_.answers(msg)) fail(ERR_NO_FLOW_CONTROL, "invalid Messageformat");
  return true;
}

uint32_t CP_ISO15765::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  if (isRawCan(msg)) {
    requireMixedFormat();
    return buildCanTxFrame(msg, buffer, lastBlocking, rawCanHwProtocol_);
  }
  const uint32_t n = msg.DataSize;
  // The bounds are tested again because the copy below relies on them: under 4 bytes, n - 4 would
  // wrap, and an oversized message could overrun the caller's buffer.
  if (n < 4 || n > 4 + addressBytes(msg.TxFlags) + kMaxPayload)
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  // The payload is the flags byte plus the whole message. For 12 message bytes it is 13, sent as
  // length bytes 0D 00, low byte first.
  const uint32_t payload = n + 1;
  buffer[0] = frame::kStart;
  buffer[1] = Handle();
  buffer[2] = static_cast<uint8_t>(payload & 0xFF);
  buffer[3] = static_cast<uint8_t>(payload >> 8);
  buffer[4] = CMD_TRANSMIT;
  uint8_t* p = buffer + frame::kHeaderSize;
  *p++ = static_cast<uint8_t>(flagsByte(msg.TxFlags) | (lastBlocking ? kFlagLastBlocking : 0) |
                              ((msg.TxFlags & SW_CAN_HV_TX) ? kFlagHighVoltage : 0));
  putIdLe(msg.Data, p);
  p += 4;
  std::memcpy(p, msg.Data + 4, n - 4);
  p += n - 4;
  *p = frame::kEnd;
  return payload + frame::kOverhead;
}

// On a received record TxFlags holds the box's status byte, not transmit flags. The raw CAN bit is
// tested first because such records need the CAN conversion, after which they are labelled with
// the protocol ID the application uses.
void CP_ISO15765::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t) {
  if (msg.TxFlags & kRxRawCan) {
    convertCanRx(msg);
    msg.ProtocolID = rawCanProtocol_;
    return;
  }
  convertIsoRx(msg);
}

// The identifier arrives in two forms. Transmit-done and echo records use the board's frame layout
// and need canid::decode, while first-frame and ordinary records are little-endian on every board
// and are only reversed. Using the wrong branch would garble the identifier.
void CP_ISO15765::convertIsoRx(PASSTHRU_MSG& msg) const {
  const auto status = static_cast<uint8_t>(msg.TxFlags);
  const bool ext29 = (status & kRx29Bit) != 0;
  if (ext29) msg.RxStatus |= CAN_29BIT_ID_RX;
  if (status & kRxExtended) msg.RxStatus |= ISO15765_EXT_ADDR;

  switch (status & kRxKindMask) {
    case kRxTxDone:
      msg.RxStatus |= TX_MSG_TYPE | TX_DONE;
      // Reading and writing the same four bytes works because decode returns the complete value
      // before writeBe32 stores anything.
      canid::writeBe32(msg.Data, canid::decode(msg.Data, ext29, boardNumber_));
      dropLastByte(msg);
      // Indications get index 0, as they do here and for a first frame; echoes and received
      // messages get DataSize, taken after the last byte is dropped.
      msg.ExtraDataIndex = 0;
      break;
    case kRxFirstFrame: {
      msg.RxStatus |= START_OF_MESSAGE;
      reverseId(msg.Data);
      dropLastByte(msg);
      msg.ExtraDataIndex = 0;
      // The box stamps the end of the first frame; move back to its start.
      const uint32_t bits = 8 * msg.DataSize + (ext29 ? kFrameBits29 : kFrameBits11);
      const auto rate = static_cast<float>(dataRate_);
      // Without a known data rate the timestamp is left as it came, which also avoids dividing by
      // zero. The bit count uses the shortened DataSize, so dropLastByte must run first.
      if (rate > 0) {
        const float us = static_cast<float>(bits) / rate * 1000000.0f;
        msg.Timestamp -= static_cast<uint32_t>(us);
      }
      break;
    }
    case kRxEcho:
      msg.RxStatus |= TX_MSG_TYPE;
      canid::writeBe32(msg.Data, canid::decode(msg.Data, ext29, boardNumber_));
      dropLastByte(msg);
      msg.ExtraDataIndex = msg.DataSize;
      break;
    default:
      reverseId(msg.Data);
      dropLastByte(msg);
      msg.ExtraDataIndex = msg.DataSize;
      break;
  }
  if (status & kRxPaddingError) msg.RxStatus |= ISO15765_PADDING_ERROR;
}

// Periodic messages are limited to kMaxSingleFrame, which also bounds the copy into the local
// payload array.
void CP_ISO15765::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  if (isRawCan(msg)) {
    requireMixedFormat();
    return StartCanPeriodicMsg(msg, slot, interval, rawCanHwProtocol_);
  }
  if (msg.DataSize < kMinCanDataSize || msg.DataSize > kMaxSingleFrame)
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  if (!idSizeAllowed(msg.TxFlags)) fail(ERR_INVALID_MSG, "invalid Frameformat");
  const uint32_t n = msg.DataSize;
  uint8_t payload[6 + kMaxSingleFrame] = {};
  payload[0] = static_cast<uint8_t>(slot);
  // The interval goes out as its low 16 bits, low byte first: 1000 (0x03E8) becomes E8 03. Bytes 3
  // and 4 stay zero from the initialiser.
  payload[1] = static_cast<uint8_t>(interval & 0xFF);
  payload[2] = static_cast<uint8_t>((interval >> 8) & 0xFF);
  payload[5] = flagsByte(msg.TxFlags);
  putIdLe(msg.Data, payload + 6);
  std::memcpy(payload + 10, msg.Data + 4, n - 4);
  if (!commandAnswered(Handle(), CMD_START_PERIODIC_MSG, payload, static_cast<uint16_t>(n + 6)))
    fail(ERR_FAILED, "Hardware could not start periodic transmitter");
}

// Only the ID tells the two kinds apart here. Raw CAN slots are numbered from
// J2534_RAW_CAN_ID_BASE, so the base is subtracted to get the hardware slot.
void CP_ISO15765::StopPeriodicMsg(uint32_t msgId) {
  if (msgId >= J2534_RAW_CAN_ID_BASE) {
    requireMixedFormat();
    return StopCanPeriodicMsg(msgId - J2534_RAW_CAN_ID_BASE, rawCanHwProtocol_);
  }
  const auto slot = static_cast<uint8_t>(msgId & 0xFF);
  if (!commandAnswered(Handle(), CMD_STOP_PERIODIC_MSG, &slot, 1))
    fail(ERR_FAILED, "Hardware could not stop periodic transmitter");
}

// Works in three stages: check everything, store an inactive record and load the box, then
// activate the record. A failed check leaves both the table and the box untouched. If a command
// fails, the function throws with the record still inactive, so CheckTxMsg does not count on a
// filter the box never enabled.
void CP_ISO15765::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                                 uint32_t filterId) {
  if (filterId >= J2534_RAW_CAN_ID_BASE) {
    requireMixedFormat();
    return StartCanFilter(type, mask, pattern, flowControl, filterId - J2534_RAW_CAN_ID_BASE,
                          rawCanHwProtocol_, true);
  }
  if (type != FLOW_CONTROL_FILTER || flowControl == nullptr)
    fail(ERR_INVALID_FILTER_ID, "invalid Filter");
  if (mask == nullptr || pattern == nullptr) fail(ERR_NULL_PARAMETER, "invalid Filter");
  if (filterId >= CFlowControlTable::kSize) fail(ERR_INVALID_FILTER_ID, "invalid Filter");

  // The flow-control message sets the size for all three messages: 4 bytes, or up to 5 when
  // ISO15765_ADDR_TYPE is set.
  const uint32_t size = flowControl->DataSize;
  if (size < 4 || size > 4 + addressBytes(flowControl->TxFlags))
    fail(ERR_INVALID_MSG, "invalid Flowcontrolmessageformat");
  if (mask->DataSize != size) fail(ERR_INVALID_MSG, "invalid Maskmessageformat");
  if ((mask->Data[0] != 0xFF && mask->Data[0] != 0xE3) || mask->Data[1] != 0xFF ||
      mask->Data[2] != 0xFF || mask->Data[3] != 0xFF)
    fail(ERR_INVALID_MSG, "invalid Maskmessage");
  if (pattern->DataSize != size) fail(ERR_INVALID_MSG, "invalid Patternmessageformat");
  const uint32_t flags = flowControl->TxFlags;
  // The complete flag words must be equal, not just the addressing bits, because one flags byte is
  // sent for all three parts.
  if (pattern->TxFlags != mask->TxFlags || pattern->TxFlags != flags)
    fail(ERR_INVALID_MSG, "Messageflags do not match");
  if (addressBytes(flags) != 0 && mask->Data[4] != 0xFF) fail(ERR_INVALID_MSG, "invalid Maskmessage");
  if (!idSizeAllowed(flags)) fail(ERR_INVALID_MSG, "invalid Frameformat");
  // The uniqueness test must precede fill, which overwrites the record at this index.
  if (!flowControl_.unique(filterId, *mask, *pattern, *flowControl))
    fail(ERR_NOT_UNIQUE, "Filter is not unique");

  flowControl_.fill(filterId, *mask, *pattern, *flowControl);
  const auto index = static_cast<uint8_t>(filterId);
  const uint8_t handle = Handle();
  // Index, type and flags take three bytes, so a part is 7 bytes long, or 8 with an extended
  // address.
  const auto partLength = static_cast<uint16_t>(size + 3);
  uint8_t payload[3 + 5] = {index, kFlowControlType, flagsByte(flags)};
  const struct {
    uint8_t code;
    const PASSTHRU_MSG* msg;
  } parts[] = {{CMD_FILTER_PATTERN, pattern}, {CMD_FILTER_MASK, mask}, {CMD_FLOW_CONTROL_MSG, flowControl}};
  for (const auto& part : parts) {
    putIdLe(part.msg->Data, payload + 3);
    // Written for every part, but sent only when partLength is 8.
    payload[7] = part.msg->Data[4];
    if (!commandAnswered(handle, part.code, payload, partLength, kFilterPartAccepted))
      fail(ERR_FAILED, "Hardware could not enable filter");
  }
  const uint8_t enable[2] = {index, kFlowControlType};
  // Enabling is confirmed by status 1, the default of commandAnswered, whereas the part commands
  // above are confirmed by 0.
  if (!commandAnswered(handle, CMD_ENABLE_FILTER, enable, 2))
    fail(ERR_FAILED, "Hardware could not enable filter");
  flowControl_.setInUse(filterId, true);
}

// The record is released only after the box confirms. If the command fails, it stays active and
// goes on counting for uniqueness and flow control.
void CP_ISO15765::StopMsgFilter(uint32_t filterId) {
  if (filterId >= J2534_RAW_CAN_ID_BASE) {
    requireMixedFormat();
    return StopCanFilter(filterId - J2534_RAW_CAN_ID_BASE, rawCanHwProtocol_, true);
  }
  if (filterId >= CFlowControlTable::kSize) fail(ERR_INVALID_FILTER_ID, "invalid Filter");
  // The narrowing loses nothing, since the index was just checked to be below 64.
  const auto index = static_cast<uint8_t>(filterId);
  if (!commandAnswered(Handle(), CMD_STOP_FILTER, &index, 1))
    fail(ERR_FAILED, "Hardware could not stop message filter");
  flowControl_.setInUse(filterId, false);
}

void CP_ISO15765::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  if (ioctlId == CAN_MULTIPLEXER_CONTROL) return selectPhysicalLayer(pInput);
  CP_CAN_BASE::Ioctl(ioctlId, pInput, pOutput);
}

// The table has to be emptied along with the base's filters; otherwise old records would still
// block new filters as duplicates and let segmented messages through.
void CP_ISO15765::ClearMsgFilters() {
  CPBase::ClearMsgFilters();
  flowControl_.clear();
}

// The four bus parameters listed first follow the CAN rules, and the rest must appear in
// kIsoRanges. Reading needs only a known ID; the value is examined only when setting.
void CP_ISO15765::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == DATA_RATE || id == LOOPBACK || id == BIT_SAMPLE_POINT || id == SYNC_JUMP_WIDTH)
    return CP_CAN_BASE::CheckConfigParam(id, value, isSet);
  const canparam::Range* range = canparam::findRange(kIsoRanges, id);
  if (range == nullptr) fail(ERR_NOT_SUPPORTED, "unsupported Parameter");
  if (!isSet) return;
  if (!canparam::inRange(*range, value)) fail(ERR_NOT_SUPPORTED, "Value out of range");
}

// The base runs first, so if it throws, mixedFormat_ and the raw filters stay as they were. Each
// CAN_MIXED_FORMAT entry resets the raw filters, even if it repeats the current value, and the
// last entry in the list wins.
void CP_ISO15765::SetConfig(const SCONFIG_LIST* list) {
  CP_CAN_BASE::SetConfig(list);
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    if (list->ConfigPtr[i].Parameter != CAN_MIXED_FORMAT) continue;
    mixedFormat_ = list->ConfigPtr[i].Value;
    // The raw CAN filters are forgotten; the box drops them itself.
    rawFilters_.resize(kRawFilterSlots);
  }
}

uint8_t CP_ISO15765::TxStatusHandle(const PASSTHRU_MSG& msg) const {
  // A raw CAN frame went out on the raw CAN protocol's controller.
  if (isRawCan(msg)) return HandleForProtocol(rawCanHwProtocol_);
  return CP_CAN_BASE::TxStatusHandle(msg);
}

// rawCanHwProtocol_ is only provisional here; Start replaces it with the protocol of the chosen
// controller.
CP_ISO15765_PS::CP_ISO15765_PS() {
  protocolId_ = ISO15765_PS;
  name_ = "ISO15765_PS";
  pinSwitched_ = true;
  rawCanProtocol_ = CAN_PS;
  rawCanHwProtocol_ = CAN_PS;
}

// Returns the ISO handle and the raw CAN protocol as a pair so that both kinds of traffic use the
// same controller. Resources 0 picks the first controller on any board; resources 1 picks the
// second on board 32 and nothing on board 37; resources 3 is refused everywhere.
std::optional<CP_ISO15765_PS::Choice> CP_ISO15765_PS::chooseController(uint16_t resources,
                                                                       uint8_t board) {
  if ((resources & 1) == 0) return Choice{ISO15765, CAN};
  if ((resources & 2) != 0 || board != 32) return std::nullopt;
  return Choice{kSecondHandle, CAN_CH1};
}

uint8_t CP_ISO15765_PS::Start() {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  const auto choice = chooseController(device_->usedResources().first, boardNumber_);
  if (!choice) return refuse(kStartRefused);
  // Both members are set before the base start, so the choice is in place when the protocol
  // starts. A result other than kStartOk goes through refuse, which detaches the channel but
  // passes the box's result on.
  handleOverride_ = choice->handle;
  rawCanHwProtocol_ = choice->rawCanHwProtocol;
  const uint8_t result = CPBase::Start();
  return result == kStartOk ? result : refuse(result);
}

uint8_t CP_ISO15765_PS::refuse(uint8_t result) {
  // A refused channel started nothing, and the handle it would have used
  // may belong to a running channel: stop nothing when it is destroyed.
  device_ = nullptr;
  link_ = nullptr;
  return result;
}

// Pins are handled ahead of the pin test so that they can be selected at all. Afterwards
// everything except DATA_RATE, reads included, needs selected pins or dataRateBeforePins_.
void CP_ISO15765_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == J1962_PINS) {
    if (isSet) checkCanPins(value, "ISO15765_PS");
    return;
  }
  if (id != DATA_RATE && !pinsSelected_ && !dataRateBeforePins_)
    fail(ERR_PIN_INVALID, "no Pin selected");
  CP_ISO15765::CheckConfigParam(id, value, isSet);
}
