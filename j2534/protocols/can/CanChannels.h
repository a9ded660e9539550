// The CAN channels: CAN on the first controller (CP_CAN), CAN on the second
// controller (CP_CAN_2, protocol CAN_CH1) and pin-switched CAN (CP_CAN_PS),
// which picks its controller from the device's used resources at start.
// Failures throw CErrorException (see CP_CAN_BASE).
#pragma once

#include <cstdint>
#include <optional>

#include "can/CanBase.h"

class CP_CAN : public CP_CAN_BASE {
 public:
  CP_CAN();
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
};

class CP_CAN_2 : public CP_CAN_BASE {
 public:
  static constexpr uint8_t kHandle = 31;
  CP_CAN_2();
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};

class CP_CAN_PS : public CP_CAN_BASE {
 public:
  static constexpr uint8_t kStartRefused = 4;  // start result: controller in use
  static constexpr uint8_t kStartOk = 1;
  CP_CAN_PS();
  // Reads the used resources, chooses the controller and starts the protocol;
  // returns the device's start result, or 4 when no controller is free. A
  // refused channel lets go of its device, so destroying it stops nothing.
  uint8_t Start() override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  // The hardware handle for a resource word (bit 0: first controller busy,
  // bit 1: second controller busy) on this board; none when refused.
  static std::optional<uint8_t> chooseHandle(uint16_t resources, uint8_t board);

 private:
  uint8_t refuse(uint8_t result);
};
