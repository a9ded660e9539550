/*
 * Implements the VPW channel: it checks messages and parameters, frames transmissions for the box
 * and turns received break records into empty messages. Unlike the PWM channel it compares no
 * source address, so size is the only test a message has to pass. Filters, periodic commands and
 * parameter rules go through the shared j1850 helpers with this file's label and limits. The
 * pin-switched class refuses to start while the transceiver is busy and applies its pin rule
 * before the ordinary ones.
 */
#include "transport/CommandFrame.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "j1850/J1850.h"
#include "j1850/J1850Family.h"
#include "kline/LineRules.h"

namespace {

constexpr const char* kLabel = "J1850VPW";
constexpr uint8_t kVpwHandle = 1;
constexpr float kDefaultDataRate = 10400.0f;
constexpr uint8_t kTxLastBlocking = 0x80;
constexpr uint8_t kRxBreak = 0x40;  // status byte of a received break
// Filters and periodic messages are held to 12 bytes, far below what a single transmission may
// carry.
constexpr uint32_t kMaxFilterSize = 12;
constexpr uint32_t kMaxPeriodicSize = 12;
constexpr uint16_t kVpwBusy = 0x10;  // resource word: VPW transceiver in use
constexpr uint8_t kStartRefused = 4;

constexpr uint32_t kRates[] = {10400, 10416, 41600, 41666};
// The low byte is 0 because only one pin is used: 0x0200 is pin 2 alone.
constexpr uint32_t kPins[] = {0, 0x0200};  // pin 2

constexpr j1850::Rule kRules[] = {
    {DATA_RATE, 0, 0, kRates, ERR_INVALID_BAUDRATE, "Value out of range",
     "DATA_RATE- Value out of range"},
    {LOOPBACK, 0, 1, {}, ERR_NOT_SUPPORTED, "Value out of range", "LOOPBACK- Value out of range"},
    {J1962_PINS, 0, 0, kPins, ERR_PIN_INVALID, "Value invalid", "J1962_PINS invalid value"},
};

}  // namespace

CP_J1850VPW::CP_J1850VPW() : CP_J1850VPW(J1850VPW, "J1850VPW") {}

CP_J1850VPW::CP_J1850VPW(uint32_t protocolId, const char* name) {
  protocolId_ = protocolId;
  name_ = name;
  handleOverride_ = kVpwHandle;
  dataRate_ = kDefaultDataRate;
}

// The upper bound is the size of the message's data array, so a longer DataSize can't lead to
// reading past it.
bool CP_J1850VPW::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return msg.DataSize >= 1 && msg.DataSize <= PASSTHRU_MSG_DATA_SIZE;
}

uint32_t CP_J1850VPW::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  if (!CheckTxMsg(msg))
    j1850::raise(ERR_INVALID_MSG, kLabel, "invalid Messageformat", "invalid Messageformat");
  return lineproto::buildTransmit(Handle(), lastBlocking ? kTxLastBlocking : 0, msg, buffer);
}

void CP_J1850VPW::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t) {
  // On a received record TxFlags holds the box's status byte, not transmit flags.
  if (msg.TxFlags & kRxBreak) {
    msg.RxStatus |= RX_BREAK;
    // Emptying the message has to come before ExtraDataIndex is set below, so that a break reports
    // 0 for both.
    msg.DataSize = 0;
  }
  msg.ExtraDataIndex = msg.DataSize;
}

void CP_J1850VPW::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  // CheckTxMsg is not used here because it would let through messages above the 12-byte periodic
  // limit.
  if (msg.DataSize < 1 || msg.DataSize > kMaxPeriodicSize)
    j1850::raise(ERR_INVALID_MSG, kLabel, "invalid Messageformat", "invalid Messageformat");
  j1850::startPeriodic(*this, kLabel, msg, slot, interval);
}

void CP_J1850VPW::StopPeriodicMsg(uint32_t msgId) { j1850::stopPeriodic(*this, kLabel, msgId); }

void CP_J1850VPW::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG*,
                                 uint32_t filterId) {
  j1850::startFilter(*this, kLabel, kMaxFilterSize, type, mask, pattern, filterId);
}

void CP_J1850VPW::StopMsgFilter(uint32_t filterId) { j1850::stopFilter(*this, kLabel, filterId); }

void CP_J1850VPW::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  j1850::checkParam(kRules, kLabel, id, value, isSet);
}

CP_J1850VPW_PS::CP_J1850VPW_PS() : CP_J1850VPW(J1850VPW_PS, "J1850VPW_PS") {
  pinSwitched_ = true;
}

uint8_t CP_J1850VPW_PS::Start() {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  // Only the VPW bit of the resource word matters, so a running PWM channel (0x20) does not block
  // this start.
  if (device_->usedResources().first & kVpwBusy) {
    // The running VPW channel owns the handle: stop nothing when this
    // refused channel is destroyed.
    device_ = nullptr;
    link_ = nullptr;
    return kStartRefused;
  }
  handleOverride_ = kVpwHandle;
  return CPBase::Start();
}

void CP_J1850VPW_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  // A true result means J1962_PINS was already settled, so kRules is consulted only for the other
  // parameters.
  if (j1850::pinSwitchedParam(*this, "CP_J1850VPW_PS", id, value, isSet)) return;
  CP_J1850VPW::CheckConfigParam(id, value, isSet);
}
