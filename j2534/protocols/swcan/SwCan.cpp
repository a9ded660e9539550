/*
 * Gives the CAN and ISO 15765 channels their single-wire variants. Both classes pass a config
 * parameter to swcan::checkParam first and turn to their base class only when it returns false, so
 * the single-wire limits take precedence. Received records gain their single-wire status bits
 * before the base conversion runs, and the two speed IOCTLs are handled here before the base sees
 * them.
 */
#include "swcan/SwCan.h"

#include <string>

#include "common/ErrorException.h"
#include "can/CanParams.h"

namespace {

// Bit rates of the single-wire transceiver.
constexpr uint32_t kSwRates[] = {10000, 25000, 33333, 40000, 50000,  62500, 75000,
                                 80000, 83333, 95200, 100000, 125000, 250000};
constexpr uint32_t kPin1 = 0x0100;
constexpr uint8_t kStatusBit08 = 0x08;
constexpr uint8_t kStatusBit20 = 0x20;
constexpr uint8_t kStatusRawCan = 0x10;  // on SW_ISO15765_PS: a raw CAN frame

// Puts the label in front of both texts and always throws, so the cases in checkParam need no else
// before their return.
[[noreturn]] void refuse(uint32_t code, const char* label, const char* user, const char* trace) {
  const std::string l(label);
  J2534_THROW(code, l + " : " + user, l + " : " + trace);
}

}  // namespace

namespace swcan {

bool checkParam(const CPBase& channel, const char* label, uint32_t id, uint32_t value,
                bool isSet) {
  // Pins and data rate are exempt because they can be set before a pin is selected. The test comes
  // before the switch, so it also covers reads and ids for which the function would return false.
  if (id != J1962_PINS && id != DATA_RATE && !channel.pinsSelected() &&
      !channel.dataRateBeforePinsAllowed()) {
    const std::string text = channel.name() + " : no Pin selected";
    J2534_THROW(ERR_PIN_INVALID, text, text);
  }
  switch (id) {
    case SW_CAN_SPEEDCHANGE_ENABLE:
      // Ranges are checked on writes only; on a read the value is ignored.
      if (isSet && value > 1)
        refuse(ERR_NOT_SUPPORTED, label, "Value out of range",
               "SW_CAN_SPEEDCHANGE_ENABLE- Value out of range");
      return true;
    case SW_CAN_RES_SWITCH:
      if (isSet && value > 2)
        refuse(ERR_NOT_SUPPORTED, label, "Value out of range",
               "SW_CAN_RES_SWITCH- Value out of range");
      return true;
    case DATA_RATE:
    case SW_CAN_HS_DATA_RATE:
      if (isSet && !canparam::rateAccepted(value, kSwRates))
        refuse(ERR_INVALID_BAUDRATE, label, "Value out of range", "DATA_RATE- Value out of range");
      return true;
    case J1962_PINS:
      // Zero passes as well as pin 1: 0x0100 is accepted, 0x0600 throws ERR_PIN_INVALID.
      if (isSet && value != 0 && value != kPin1)
        refuse(ERR_PIN_INVALID, label, "Value invalid", "J1962_PINS invalid value");
      return true;
    default:
      return false;
  }
}

uint32_t rxStatusBits(uint32_t statusByte) {
  // Example: status 0x28 gives 0x60000, 0x08 gives 0x40000; other status bits add nothing.
  return ((statusByte & kStatusBit08) ? kRxStatusBit08 : 0) |
         ((statusByte & kStatusBit20) ? kRxStatusBit20 : 0);
}

}  // namespace swcan

CP_SWCAN::CP_SWCAN() {
  protocolId_ = SW_CAN_PS;
  name_ = "SW_CAN_PS";
  handleOverride_ = kHandle;
  pinSwitched_ = true;
  dataRate_ = 83333;
}

void CP_SWCAN::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) {
  // The parser leaves the status byte of a vehicle message in TxFlags, so it is read from there
  // before the base conversion gets the record.
  msg.RxStatus |= swcan::rxStatusBits(msg.TxFlags);
  CP_CAN_BASE::ConvertRxMsg(msg, secondTimestamp);
}

void CP_SWCAN::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case SW_CAN_HS: return SwitchSwcBaudrate(true);
    case SW_CAN_NS: return SwitchSwcBaudrate(false);
    case CAN_MULTIPLEXER_CONTROL: return selectPhysicalLayer(pInput);
    default: CP_CAN_BASE::Ioctl(ioctlId, pInput, pOutput);
  }
}

void CP_SWCAN::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (!swcan::checkParam(*this, "SWCAN", id, value, isSet))
    CP_CAN_BASE::CheckConfigParam(id, value, isSet);
}

CP_SW_ISO15765::CP_SW_ISO15765() {
  protocolId_ = SW_ISO15765_PS;
  name_ = "SW_ISO15765_PS";
  handleOverride_ = kHandle;
  pinSwitched_ = true;
  dataRate_ = 33333;
  rawCanProtocol_ = SW_CAN_PS;
  rawCanHwProtocol_ = SW_CAN_PS;
}

void CP_SW_ISO15765::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) {
  // A raw CAN frame gets no single-wire bits at this point: status 0x18 adds nothing, 0x08 adds
  // 0x40000.
  if ((msg.TxFlags & kStatusRawCan) == 0) msg.RxStatus |= swcan::rxStatusBits(msg.TxFlags);
  CP_ISO15765::ConvertRxMsg(msg, secondTimestamp);
}

void CP_SW_ISO15765::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case SW_CAN_HS: return SwitchSwcBaudrate(true);
    case SW_CAN_NS: return SwitchSwcBaudrate(false);
    default: CP_ISO15765::Ioctl(ioctlId, pInput, pOutput);  // includes CAN_MULTIPLEXER_CONTROL
  }
}

void CP_SW_ISO15765::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (!swcan::checkParam(*this, "SW_ISO15765", id, value, isSet))
    CP_ISO15765::CheckConfigParam(id, value, isSet);
}
