// The J1850 channels: PWM (CP_J1850PWM) and VPW (CP_J1850VPW) and their
// pin-switched forms. Bit coding, in-frame responses and the functional
// address lookup are the firmware's; the channels check parameters and
// messages, keep the PWM node address (a PWM message whose source address
// byte differs from it is refused), maintain the PWM functional message
// lookup table through channel commands, and convert frames.
//
// Every operation throws CErrorException; the texts name the family
// ("J1850PWM : ...", "J1850VPW : ...") as the box's tools expect them.
#pragma once

#include <cstdint>

#include "channel/PBase.h"

class CP_J1850PWM : public CPBase {
 public:
  static constexpr uint16_t kNoNodeAddress = 0xFFFF;
  static constexpr uint32_t kMaxLookupBytes = 31;

  CP_J1850PWM();
  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;  // DataSize 3 to 10
  // Refuses a message whose source address (byte 2) is not the node address.
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  // A NODE_ADDRESS takes effect once the box has accepted the SET_CONFIG.
  void SetConfig(const SCONFIG_LIST* list) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  uint16_t nodeAddress() const { return nodeAddress_; }

 protected:
  CP_J1850PWM(uint32_t protocolId, const char* name);

 private:
  void clearLookupTable();
  void changeLookupTable(uint8_t code, const SBYTE_ARRAY* bytes, const char* failure);

  uint16_t nodeAddress_ = kNoNodeAddress;
};

class CP_J1850PWM_PS : public CP_J1850PWM {
 public:
  CP_J1850PWM_PS();
  uint8_t Start() override;  // 4 when the PWM transceiver is in use
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};

class CP_J1850VPW : public CPBase {
 public:
  CP_J1850VPW();
  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;  // DataSize 1 to 4128
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  // A record with status bit 0x40 is a break: empty, with RX_BREAK.
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

 protected:
  CP_J1850VPW(uint32_t protocolId, const char* name);
};

class CP_J1850VPW_PS : public CP_J1850VPW {
 public:
  CP_J1850VPW_PS();
  uint8_t Start() override;  // 4 when the VPW transceiver is in use
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};
