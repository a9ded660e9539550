/*
 * Implements the PWM channel: it checks messages and parameters, frames transmissions for the box
 * and edits the box's functional message lookup table. Transmit and periodic messages pass the
 * same two tests, size and source address, and the address compared is the one SetConfig stored
 * last. Filters, periodic commands and parameter rules go through the shared j1850 helpers with
 * this file's label and limits. The pin-switched class adds a check for a busy transceiver before
 * the start and a pin rule ahead of the ordinary parameter rules.
 */
#include <cstring>
#include <vector>

#include "transport/CommandFrame.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "j1850/J1850.h"
#include "j1850/J1850Family.h"
#include "kline/LineRules.h"

namespace {

// The pin-switched class inherits the methods using this label, so their errors read "J1850PWM"
// there too.
constexpr const char* kLabel = "J1850PWM";
constexpr uint8_t kPwmHandle = 2;
constexpr float kDefaultDataRate = 41600.0f;
constexpr uint8_t kTxLastBlocking = 0x80;
constexpr uint32_t kMinSize = 3;  // priority, target, source
constexpr uint32_t kMaxSize = 10;
constexpr uint32_t kSourceByte = 2;
constexpr uint32_t kCommandTimeoutMs = 1000;
constexpr uint16_t kPwmBusy = 0x20;  // resource word: PWM transceiver in use
constexpr uint8_t kStartRefused = 4;

// Functional message lookup table: add and delete entries.
constexpr uint8_t CMD_ADD_FUNCT_MSG = 0x12;
constexpr uint8_t CMD_DELETE_FUNCT_MSG = 0x13;

constexpr uint32_t kRates[] = {41600, 41666, 83300, 83333};
// The high byte is one pin and the low byte the other: 0x020A is 0x02 and 0x0A, so 2 and 10.
constexpr uint32_t kPins[] = {0, 0x020A};  // pins 2 and 10

// Rows with a list leave min and max at 0 because checkParam ignores them. NODE_ADDRESS stops at
// 255, so a configured address can't collide with kNoNodeAddress (0xFFFF).
constexpr j1850::Rule kRules[] = {
    {DATA_RATE, 0, 0, kRates, ERR_INVALID_BAUDRATE, "Value out of range",
     "DATA_RATE- Value out of range"},
    {LOOPBACK, 0, 1, {}, ERR_NOT_SUPPORTED, "Value out of range", "LOOPBACK- Value out of range"},
    {NODE_ADDRESS, 0, 255, {}, ERR_NOT_SUPPORTED, "Value out of range", "NODE_ADDRESS out of range"},
    {NETWORK_LINE, 0, 2, {}, ERR_NOT_SUPPORTED, "Value out of range",
     "NETWORK_LINE - Value out of range"},
    {J1962_PINS, 0, 0, kPins, ERR_PIN_INVALID, "Value invalid", "J1962_PINS invalid value"},
};

// Stricter than the test in clearLookupTable, which also takes an answer longer than one byte.
bool answeredOk(const PASSTHRU_MSG& a) { return a.DataSize == 1 && a.Data[0] == 1; }

}  // namespace

CP_J1850PWM::CP_J1850PWM() : CP_J1850PWM(J1850PWM, "J1850PWM") {}

CP_J1850PWM::CP_J1850PWM(uint32_t protocolId, const char* name) {
  protocolId_ = protocolId;
  name_ = name;
  handleOverride_ = kPwmHandle;
  dataRate_ = kDefaultDataRate;
}

// Tests the size only. The source address is compared in BuildTxFrame and StartPeriodicMsg.
bool CP_J1850PWM::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return msg.DataSize >= kMinSize && msg.DataSize <= kMaxSize;
}

uint32_t CP_J1850PWM::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  // The size test runs first so that byte 2 is known to belong to the message. Until NODE_ADDRESS
  // is set, nodeAddress_ is 0xFFFF, which no single byte can equal, so every message is refused.
  // With node address 0xF1, only messages whose third byte is 0xF1 pass.
  if (!CheckTxMsg(msg) || msg.Data[kSourceByte] != nodeAddress_)
    j1850::raise(ERR_INVALID_MSG, kLabel, "invalid Messageformat", "invalid Messageformat");
  return lineproto::buildTransmit(Handle(), lastBlocking ? kTxLastBlocking : 0, msg, buffer);
}

// Received data is handed on whole: with ExtraDataIndex equal to DataSize, no trailing bytes are
// marked as extra.
void CP_J1850PWM::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t) { msg.ExtraDataIndex = msg.DataSize; }

void CP_J1850PWM::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  // The box repeats a periodic message without passing through BuildTxFrame again, so the address
  // test has to be made here. A later change of node address does not recheck it.
  if (!CheckTxMsg(msg) || msg.Data[kSourceByte] != nodeAddress_)
    j1850::raise(ERR_INVALID_MSG, kLabel, "invalid Messageformat", "invalid Messageformat");
  j1850::startPeriodic(*this, kLabel, msg, slot, interval);
}

void CP_J1850PWM::StopPeriodicMsg(uint32_t msgId) { j1850::stopPeriodic(*this, kLabel, msgId); }

void CP_J1850PWM::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG*,
                                 uint32_t filterId) {
  j1850::startFilter(*this, kLabel, kMaxSize, type, mask, pattern, filterId);
}

void CP_J1850PWM::StopMsgFilter(uint32_t filterId) { j1850::stopFilter(*this, kLabel, filterId); }

void CP_J1850PWM::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
      return clearLookupTable();
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
      return changeLookupTable(CMD_ADD_FUNCT_MSG, static_cast<const SBYTE_ARRAY*>(pInput),
                               "AddToFuncMsgTable failed");
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      return changeLookupTable(CMD_DELETE_FUNCT_MSG, static_cast<const SBYTE_ARRAY*>(pInput),
                               "DeleteFromFuncMsgTable failed");
    default:
      CPBase::Ioctl(ioctlId, pInput, pOutput);
  }
}

void CP_J1850PWM::clearLookupTable() {
  PASSTHRU_MSG answer{};
  lineproto::command(*this, kPwmHandle, CMD_FUNCT_MSG_LOOKUP, {}, answer, kCommandTimeoutMs);
  if (answer.DataSize < 1 || answer.Data[0] != 1)
    j1850::raise(ERR_FAILED, kLabel, "Clear MsgLookupTable failed", "Clear MsgLookupTable failed");
}

void CP_J1850PWM::changeLookupTable(uint8_t code, const SBYTE_ARRAY* bytes, const char* failure) {
  if (bytes == nullptr) j1850::raise(ERR_NULL_PARAMETER, kLabel, "invalid IOCTL input", "invalid IOCTL input");
  const uint32_t count = bytes->NumOfBytes;
  // The limit is tested before the count is narrowed to one byte for the payload.
  if (count > kMaxLookupBytes)
    j1850::raise(ERR_NOT_SUPPORTED, kLabel, "Value out of range", "NumOfBytes- Value out of range");
  // A null BytePtr is accepted with a count of 0, since nothing is read through it then.
  if (count > 0 && bytes->BytePtr == nullptr)
    j1850::raise(ERR_NULL_PARAMETER, kLabel, "invalid IOCTL input", "invalid IOCTL input");
  // The payload is the count, three zero bytes, then the entries. Two entries 0x10 and 0x6B give
  // 02 00 00 00 10 6B.
  std::vector<uint8_t> payload{static_cast<uint8_t>(count), 0, 0, 0};
  if (count > 0) payload.insert(payload.end(), bytes->BytePtr, bytes->BytePtr + count);
  PASSTHRU_MSG answer{};
  lineproto::command(*this, Handle(), code, payload, answer, kCommandTimeoutMs);
  if (!answeredOk(answer)) j1850::raise(ERR_FAILED, kLabel, failure, failure);
}

void CP_J1850PWM::SetConfig(const SCONFIG_LIST* list) {
  // The base call goes first, so an exception from it leaves nodeAddress_ as it was.
  CPBase::SetConfig(list);
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    // If the list names NODE_ADDRESS more than once, the last entry wins.
    if (list->ConfigPtr[i].Parameter == NODE_ADDRESS)
      nodeAddress_ = static_cast<uint16_t>(list->ConfigPtr[i].Value);
  }
}

void CP_J1850PWM::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  j1850::checkParam(kRules, kLabel, id, value, isSet);
}

CP_J1850PWM_PS::CP_J1850PWM_PS() : CP_J1850PWM(J1850PWM_PS, "J1850PWM_PS") {
  pinSwitched_ = true;
}

uint8_t CP_J1850PWM_PS::Start() {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  if (device_->usedResources().first & kPwmBusy) {
    // The running PWM channel owns the handle: stop nothing when this
    // refused channel is destroyed.
    device_ = nullptr;
    link_ = nullptr;
    return kStartRefused;
  }
  handleOverride_ = kPwmHandle;
  return CPBase::Start();
}

void CP_J1850PWM_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  // The pin rule must run ahead of the base check: it settles J1962_PINS itself and refuses other
  // parameters while pins are still missing.
  if (j1850::pinSwitchedParam(*this, "CP_J1850PWM_PS", id, value, isSet)) return;
  CP_J1850PWM::CheckConfigParam(id, value, isSet);
}
