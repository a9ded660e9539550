// ISO 15765 channels: ISO15765 (CP_ISO15765) and pin-switched ISO15765_PS
// (CP_ISO15765_PS). The box segments and reassembles ISO 15765-2 messages;
// the channel checks messages and flow-control filters, keeps its own copy of
// the flow-control filters (a segmented message needs one), encodes and
// decodes the box's frames, and passes raw CAN frames through while
// CAN_MIXED_FORMAT is on. Raw CAN filter and periodic IDs are 0x8000 + slot.
// Failures throw CErrorException (see CP_CAN_BASE).
#pragma once

#include <cstdint>
#include <optional>

#include "can/CanBase.h"
#include "iso15765/FlowControlTable.h"

class CP_ISO15765 : public CP_CAN_BASE {
 public:
  static constexpr uint32_t kFilterSlots = 64;
  static constexpr uint32_t kMaxPayload = 4095;     // ISO 15765-2 message length
  static constexpr uint32_t kMaxSingleFrame = 12;   // identifier + 8 bytes
  // The longest message an ISO 15765-2 single frame carries: the identifier
  // and 7 data bytes, or the identifier, the address byte and 6 data bytes.
  // Anything longer is segmented and needs the receiver's flow control.
  static constexpr uint32_t kMaxUnsegmented = 11;
  static constexpr uint32_t kVendorParam = 0x10001;  // one byte for the firmware

  CP_ISO15765();

  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void ClearMsgFilters() override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
  // CAN_MIXED_FORMAT takes effect once the box has accepted the list.
  void SetConfig(const SCONFIG_LIST* list) override;
  uint8_t TxStatusHandle(const PASSTHRU_MSG& msg) const override;
  CStock* rawCanFilters() override { return &rawFilters_; }

  uint32_t mixedFormat() const { return mixedFormat_; }
  // The protocol ID of raw CAN messages on this channel, as the application
  // writes and reads them (CAN, CAN_PS or SW_CAN_PS).
  uint32_t rawCanProtocol() const { return rawCanProtocol_; }
  const CFlowControlTable& flowControl() const { return flowControl_; }

 protected:
  bool isRawCan(const PASSTHRU_MSG& msg) const;
  // Refuses raw CAN traffic while mixed format is off.
  void requireMixedFormat() const;
  // ISO 15765 part of the receive conversion (status byte not 0x10).
  void convertIsoRx(PASSTHRU_MSG& msg) const;
  // Flags byte of filter and periodic commands (0x80 29-bit, 0x40 extended
  // address, 0x10 padding) from a message's TxFlags.
  uint8_t flagsByte(uint32_t txFlags) const;

  uint32_t mixedFormat_ = 0;
  uint32_t rawCanProtocol_ = CAN;
  // The protocol whose hardware handle raw CAN commands use; differs from
  // rawCanProtocol_ once a pin-switched channel has chosen its controller.
  uint32_t rawCanHwProtocol_ = CAN;
  CFlowControlTable flowControl_;
};

class CP_ISO15765_PS : public CP_ISO15765 {
 public:
  static constexpr uint8_t kStartRefused = 4;
  static constexpr uint8_t kStartOk = 1;
  static constexpr uint8_t kSecondHandle = 28;

  CP_ISO15765_PS();
  // Chooses the controller and starts the protocol; a refused channel lets
  // go of its device, so destroying it stops nothing.
  uint8_t Start() override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  struct Choice {
    uint8_t handle;
    uint32_t rawCanHwProtocol;
  };
  // The controller for a resource word on this board; none when refused.
  static std::optional<Choice> chooseController(uint16_t resources, uint8_t board);

 private:
  uint8_t refuse(uint8_t result);
};
