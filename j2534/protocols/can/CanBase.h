// CP_CAN_BASE: what every CAN-based channel shares (CAN, CAN_PS, CAN_CH1,
// the ISO 15765 family and single-wire CAN): the CAN message check, the CAN
// transmit frame and receive conversion, the hardware filter and periodic
// commands, the CAN parameter checks and the vendor IOCTLs of the CAN
// controller.
//
// Every operation throws CErrorException on failure with "<name> : ..."
// texts; commands go through ExecCommand (1000 ms per try) and block at most
// as long as the channel executor does. Transmit frames are built into the
// caller's buffer (at least 4200 bytes).
#pragma once

#include <cstdint>

#include "channel/PBase.h"
#include "channel/Stock.h"

class CP_CAN_BASE : public CPBase {
 public:
  static constexpr uint32_t kRawFilterSlots = 64;
  static constexpr uint32_t kCommandTimeoutMs = 1000;
  static constexpr uint32_t kMinCanDataSize = 4;   // the identifier alone
  static constexpr uint32_t kMaxCanDataSize = 12;  // identifier + 8 data bytes

  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  // Hardware operations; protocolId picks the handle (HandleForProtocol),
  // marker sets bit 0x80 of the filter index byte (raw CAN filters of an
  // ISO 15765 channel).
  virtual void StartCanFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                              const PASSTHRU_MSG* flowControl, uint32_t filterId,
                              uint32_t protocolId, bool marker);
  virtual void StopCanFilter(uint32_t filterId, uint32_t protocolId, bool marker);
  virtual void StartCanPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval,
                                   uint32_t protocolId);
  virtual void StopCanPeriodicMsg(uint32_t slot, uint32_t protocolId);
  virtual void SwitchSwcBaudrate(bool on);
  virtual void SetCanMode(uint8_t mode);
  virtual void ReadCanErrorRegisters(uint8_t* out);  // four bytes
  virtual void SetCanBtr(uint16_t value);

 protected:
  CP_CAN_BASE();

  // The identifier-size rule: connected with CAN_ID_BOTH, or the message's
  // CAN_29BIT_ID equals the connect flag's.
  bool idSizeAllowed(uint32_t txFlags) const;
  uint32_t buildCanTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking,
                           uint32_t protocolId) const;
  void convertCanRx(PASSTHRU_MSG& msg) const;
  // CAN_MULTIPLEXER_CONTROL (command 0x25) for the classes that offer it.
  void selectPhysicalLayer(const void* pInput);
  // J1962_PINS of SET_CONFIG; label names the channel in the refusal texts.
  static void checkCanPins(uint32_t value, const char* label);

  // One channel command with the 1000 ms time-out; returns a copy of the
  // answer taken under the channel's command lock, so another thread's
  // command cannot change it while the caller looks at it.
  PASSTHRU_MSG command(uint8_t handle, uint8_t code, const uint8_t* payload, uint16_t n,
                              uint32_t expectedDataSize = 0);
  // True when the answer is one payload byte equal to status.
  bool commandAnswered(uint8_t handle, uint8_t code, const uint8_t* payload, uint16_t n,
                       uint8_t status = 1);

  CStock rawFilters_{kRawFilterSlots};
};
