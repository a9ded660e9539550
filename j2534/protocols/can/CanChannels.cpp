/*
 * Sets up the three CAN channels and routes their IOCTLs and parameter checks.
 * CAN_MULTIPLEXER_CONTROL goes to selectPhysicalLayer, and what a class does not handle itself
 * falls through to CP_CAN_BASE. The pin-switched channel has no fixed controller: Start picks a
 * handle from the device's resource word and keeps it in handleOverride_. If the start is refused,
 * the channel drops its device and link pointers.
 */
#include "can/CanChannels.h"

#include "device/Device.h"

namespace {

// Boards whose second CAN controller can carry pin-switched CAN.
constexpr uint8_t kSecondControllerBoards[] = {32, 37, 41, 42, 44};

}  // namespace

CP_CAN::CP_CAN() {
  protocolId_ = CAN;
  name_ = "CAN";
}

void CP_CAN::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  if (ioctlId == CAN_MULTIPLEXER_CONTROL) return selectPhysicalLayer(pInput);
  CP_CAN_BASE::Ioctl(ioctlId, pInput, pOutput);
}

CP_CAN_2::CP_CAN_2() {
  protocolId_ = CAN_CH1;
  name_ = "CAN_CH1";
  handleOverride_ = kHandle;
}

void CP_CAN_2::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  if (ioctlId == CAN_MULTIPLEXER_CONTROL) return selectPhysicalLayer(pInput);
  CP_CAN_BASE::Ioctl(ioctlId, pInput, pOutput);
}

// J1962_PINS is settled here and does not reach the base check. Reading it passes without looking
// at value.
void CP_CAN_2::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == J1962_PINS) {
    if (isSet) checkCanPins(value, "CAN_CH2");
    return;
  }
  CP_CAN_BASE::CheckConfigParam(id, value, isSet);
}

CP_CAN_PS::CP_CAN_PS() {
  protocolId_ = CAN_PS;
  name_ = "CAN_PS";
  pinSwitched_ = true;
}

// A free first controller wins whatever the board, so the board list matters only when bit 0 is
// set. Resources 1 on board 37 gives handle 31; resources 1 on board 30, or resources 3 on either
// board, gives none.
std::optional<uint8_t> CP_CAN_PS::chooseHandle(uint16_t resources, uint8_t board) {
  if ((resources & 1) == 0) return CAN;
  if ((resources & 2) != 0) return std::nullopt;
  for (uint8_t b : kSecondControllerBoards)
    if (b == board) return CP_CAN_2::kHandle;
  return std::nullopt;
}

// A missing device throws, but a busy controller is reported through the return value. After a
// refusal device_ is null, so calling Start again throws unless the device has been set anew.
uint8_t CP_CAN_PS::Start() {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  const std::optional<uint8_t> handle = chooseHandle(device_->usedResources().first, boardNumber_);
  if (!handle) return refuse(kStartRefused);
  handleOverride_ = *handle;
  const uint8_t result = CPBase::Start();
  return result == kStartOk ? result : refuse(result);
}

uint8_t CP_CAN_PS::refuse(uint8_t result) {
  // A refused channel started nothing, and the handle it would have used
  // may belong to a running channel: stop nothing when it is destroyed.
  device_ = nullptr;
  link_ = nullptr;
  return result;
}

void CP_CAN_PS::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  if (ioctlId == CAN_MULTIPLEXER_CONTROL) return selectPhysicalLayer(pInput);
  CP_CAN_BASE::Ioctl(ioctlId, pInput, pOutput);
}

// J1962_PINS has to be handled before the pin test, or the pins could not be selected in the first
// place. The test ignores isSet, so reads of other parameters are refused as well until pins are
// selected; DATA_RATE is exempt.
void CP_CAN_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  if (id == J1962_PINS) {
    if (isSet) checkCanPins(value, "CAN_PS");
    return;
  }
  if (id != DATA_RATE && !pinsSelected_ && !dataRateBeforePins_)
    fail(ERR_PIN_INVALID, "no Pin selected");
  CP_CAN_BASE::CheckConfigParam(id, value, isSet);
}
