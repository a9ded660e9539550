// Single-wire CAN channels (SAE J2534-2): SW_CAN_PS (CP_SWCAN) and ISO 15765
// over single-wire CAN, SW_ISO15765_PS (CP_SW_ISO15765). They are the CAN and
// ISO 15765 channels with their own hardware handle (11, 12), the narrower
// single-wire rate table, the single-wire parameters, the speed-switch IOCTLs
// SW_CAN_HS / SW_CAN_NS (command 0x30) and two extra receive status bits.
// Both are pin-switched (pin 1 only). Failures throw CErrorException.
#pragma once

#include <cstdint>

#include "can/CanBase.h"
#include "iso15765/Iso15765.h"

namespace swcan {

// Receive status bits added from the record's status byte.
inline constexpr uint32_t kRxStatusBit08 = 0x40000;  // status bit 0x08
inline constexpr uint32_t kRxStatusBit20 = 0x20000;  // status bit 0x20

// The single-wire rule for a parameter, in order: "no Pin selected", speed
// change enable, resistor switch, the two data rates, J1962_PINS. Returns
// false when the parameter is none of these (the family's own check follows).
bool checkParam(const CPBase& channel, const char* label, uint32_t id, uint32_t value, bool isSet);

// The two single-wire receive status bits of a record.
uint32_t rxStatusBits(uint32_t statusByte);

}  // namespace swcan

class CP_SWCAN : public CP_CAN_BASE {
 public:
  static constexpr uint8_t kHandle = 11;
  CP_SWCAN();
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};

class CP_SW_ISO15765 : public CP_ISO15765 {
 public:
  static constexpr uint8_t kHandle = 12;
  CP_SW_ISO15765();
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};
