/*
 * Checks SCI messages, filters and parameters, then has the lineproto helpers build the frames and
 * run the commands on the channel's handle. The helpers report a refusal by the box as false, and
 * the methods here turn that into an error with the channel's own text. The four plain channels
 * differ only in protocol ID and name. The pin-switched one adds a fixed handle, a check at start
 * that the shared transceiver is free, and a rule about selecting pins before other parameters.
 */
#include "sci/Sci.h"

#include "device/Device.h"
#include "common/ErrorException.h"
#include "kline/LineRules.h"

namespace {

// Flags byte of transmit and periodic commands.
constexpr uint8_t kTxLastBlocking = 0x80;
constexpr uint8_t kTxHighVoltage = 0x08;
constexpr uint8_t kTxNotSciMode = 0x04;
// Status byte of a received break.
constexpr uint8_t kRxBreak = 0x80;

constexpr uint32_t kMaxFilterSize = 12;
constexpr uint32_t kMaxPeriodicSize = 12;
constexpr uint8_t kSciHandle = 7;
constexpr uint16_t kFirstKLineBusy = 0x04;
constexpr uint8_t kStartRefused = 4;

constexpr uint32_t kRateLow = 7812;  // stands for 7812.5 baud
constexpr uint32_t kRateHigh = 62500;
constexpr uint32_t kRateFast = 125000;
constexpr uint8_t kFastRateBoards[] = {32, 37};

constexpr const char* kTiming = "Timing- Value out of range";

// T3_MAX needs its own row because its ID lies outside the run from T1_MAX to T5_MAX. DATA_RATE is
// absent, as CheckConfigParam handles it before the table is searched.
constexpr lineproto::ParamRule kRules[] = {
    {LOOPBACK, LOOPBACK, 0, 1, ERR_NOT_SUPPORTED, "LOOPBACK- Value out of range",
     "LOOPBACK- Value out of range"},
    {T1_MAX, T5_MAX, 0, 65535, ERR_NOT_SUPPORTED, kTiming, kTiming},  // T1, T2, T4, T5
    {T3_MAX, T3_MAX, 0, 65535, ERR_NOT_SUPPORTED, kTiming, kTiming},
};

}  // namespace

CP_SCI_BASE::CP_SCI_BASE(uint32_t protocolId, const char* name) {
  protocolId_ = protocolId;
  name_ = name;
  dataRate_ = kDefaultDataRate;
}

bool CP_SCI_BASE::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return msg.DataSize >= 1 && msg.DataSize <= PASSTHRU_MSG_DATA_SIZE;
}

// The mode bit is inverted: it is set when SCI_MODE is absent. A last blocking message with
// SCI_TX_VOLTAGE and without SCI_MODE gives 0x80 + 0x08 + 0x04 = 0x8C; SCI_MODE alone gives 0.
uint8_t CP_SCI_BASE::txFlagsByte(uint32_t txFlags, bool lastBlocking) {
  return static_cast<uint8_t>((lastBlocking ? kTxLastBlocking : 0) |
                              ((txFlags & SCI_TX_VOLTAGE) ? kTxHighVoltage : 0) |
                              ((txFlags & SCI_MODE) ? 0 : kTxNotSciMode));
}

uint32_t CP_SCI_BASE::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  if (!CheckTxMsg(msg)) fail(ERR_INVALID_MSG, "invalid Messageformat");
  return lineproto::buildTransmit(Handle(), txFlagsByte(msg.TxFlags, lastBlocking), msg, buffer);
}

void CP_SCI_BASE::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t) {
  // On a received message TxFlags holds the box's status byte, not transmit flags. A break is
  // reported through RxStatus with no data, so DataSize has to be cleared before ExtraDataIndex is
  // taken from it.
  if (msg.TxFlags & kRxBreak) {
    msg.RxStatus |= RX_BREAK;
    msg.DataSize = 0;
  }
  msg.ExtraDataIndex = msg.DataSize;
}

void CP_SCI_BASE::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  if (msg.DataSize < 1 || msg.DataSize > kMaxPeriodicSize)
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  // Periodic messages carry the mode only, never the transmit voltage.
  const uint8_t flags[] = {static_cast<uint8_t>((msg.TxFlags & SCI_MODE) ? 0 : kTxNotSciMode)};
  if (!lineproto::startPeriodic(*this, Handle(), slot, interval, flags, msg))
    fail(ERR_FAILED, "Hardware could not start periodic transmitter");
}

void CP_SCI_BASE::StopPeriodicMsg(uint32_t msgId) {
  if (!lineproto::stopPeriodic(*this, Handle(), msgId))
    fail(ERR_FAILED, "Hardware could not stop periodic transmitter");
}

// The flow control message is ignored, and a flow control filter is refused by the type check.
// Mask and pattern may differ in length; the mask decides how many bytes are compared, so pattern
// bytes beyond its last nonzero byte are not sent.
void CP_SCI_BASE::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                 const PASSTHRU_MSG* pattern, const PASSTHRU_MSG*,
                                 uint32_t filterId) {
  if (mask == nullptr || pattern == nullptr) fail(ERR_NULL_PARAMETER, "invalid Filter");
  if (mask->DataSize < 1 || mask->DataSize > kMaxFilterSize)
    fail(ERR_INVALID_MSG, "invalid Maskmessageformat");
  if (pattern->DataSize < 1 || pattern->DataSize > kMaxFilterSize)
    fail(ERR_INVALID_MSG, "invalid Patternmessageformat");
  if (type != PASS_FILTER && type != BLOCK_FILTER) fail(ERR_INVALID_MSG, "invalid Filtertype");
  if (!lineproto::installFilter(*this, Handle(), filterId, type, *mask, *pattern))
    fail(ERR_FAILED, "Hardware could not enable filter");
}

void CP_SCI_BASE::StopMsgFilter(uint32_t filterId) {
  if (!lineproto::stopFilter(*this, Handle(), filterId))
    fail(ERR_FAILED, "Hardware could not stop message filter");
}

void CP_SCI_BASE::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  CPBase::Ioctl(ioctlId, pInput, pOutput);
}

// Any nonzero board revision has the fast rate; on revision 0 only the listed board numbers do.
bool CP_SCI_BASE::fastRateAvailable() const {
  if (boardRevision_ != 0) return true;
  for (uint8_t board : kFastRateBoards)
    if (board == boardNumber_) return true;
  return false;
}

void CP_SCI_BASE::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == DATA_RATE) {
    // Only exact rates pass, so 7813 is refused although the nominal rate is 7812.5. When the
    // parameter is merely read, value is not judged and the call returns without error.
    const bool accepted = value == kRateLow || value == kRateHigh ||
                          (value == kRateFast && fastRateAvailable());
    if (isSet && !accepted) fail(ERR_INVALID_BAUDRATE, "DATA_RATE- Value out of range");
    return;
  }
  const lineproto::ParamRule* rule = lineproto::findRule(kRules, id);
  if (rule == nullptr) fail(ERR_NOT_SUPPORTED, "unsupported Parameter");
  if (isSet) lineproto::checkValue(*rule, value, name_);
}

CP_SCI_A_ENGINE::CP_SCI_A_ENGINE() : CP_SCI_BASE(SCI_A_ENGINE, "SCI_A_ENGINE") {}
CP_SCI_A_TRANS::CP_SCI_A_TRANS() : CP_SCI_BASE(SCI_A_TRANS, "SCI_A_TRANS") {}
CP_SCI_B_ENGINE::CP_SCI_B_ENGINE() : CP_SCI_BASE(SCI_B_ENGINE, "SCI_B_ENGINE") {}
CP_SCI_B_TRANS::CP_SCI_B_TRANS() : CP_SCI_BASE(SCI_B_TRANS, "SCI_B_TRANS") {}

CP_J2610_PS::CP_J2610_PS() : CP_SCI_BASE(J2610_PS, "J2610_PS") {
  pinSwitched_ = true;
  handleOverride_ = kSciHandle;
}

uint8_t CP_J2610_PS::Start() {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  // Only the first K-line's bit matters: a resource word of 0x08 lets the start go on, 0x0C
  // refuses it. The refusal is a return value, not an exception, so the caller has to look at the
  // result.
  if (device_->usedResources().first & kFirstKLineBusy) {
    // The transceiver belongs to a running channel: stop nothing when this
    // refused channel is destroyed.
    device_ = nullptr;
    link_ = nullptr;
    return kStartRefused;
  }
  handleOverride_ = kSciHandle;
  return CPBase::Start();
}

void CP_J2610_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  // Must come before the base check, whose table has no row for J1962_PINS and would refuse it as
  // unsupported. Reading the pins is accepted even when none are selected yet.
  if (id == J1962_PINS) {
    if (isSet && !lineproto::pinsPlausible(value)) {
      J2534_THROW(ERR_PIN_INVALID, "CP_J2610_PS : Value invalid",
                  "CP_J2610_PS : J1962_PINS invalid value");
    }
    return;
  }
  // DATA_RATE may come before the pins. Other parameters need selected pins or dataRateBeforePins_
  // set, and this holds for reading as well as setting because isSet is not consulted.
  if (id != DATA_RATE && !pinsSelected_ && !dataRateBeforePins_)
    fail(ERR_PIN_INVALID, "no Pin selected");
  CP_SCI_BASE::CheckConfigParam(id, value, isSet);
}
