// The SCI channels (SAE J2610): SCI_A_ENGINE, SCI_A_TRANS, SCI_B_ENGINE,
// SCI_B_TRANS and the pin-switched J2610_PS. The firmware handles the line;
// the channels check data rates and timing parameters, pass each message's
// SCI mode and transmit-voltage flags on in the command, mark breaks in
// received data, and install filters and periodic messages.
// Every operation throws CErrorException with "<name> : ..." texts.
#pragma once

#include <cstdint>

#include "channel/PBase.h"

class CP_SCI_BASE : public CPBase {
 public:
  static constexpr float kDefaultDataRate = 7812.5f;

  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;  // DataSize 1 to 4128
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  // The flags byte of a transmit frame.
  static uint8_t txFlagsByte(uint32_t txFlags, bool lastBlocking);

 protected:
  CP_SCI_BASE(uint32_t protocolId, const char* name);
  // 125000 baud needs a newer board.
  bool fastRateAvailable() const;
};

class CP_SCI_A_ENGINE : public CP_SCI_BASE {
 public:
  CP_SCI_A_ENGINE();
};

class CP_SCI_A_TRANS : public CP_SCI_BASE {
 public:
  CP_SCI_A_TRANS();
};

class CP_SCI_B_ENGINE : public CP_SCI_BASE {
 public:
  CP_SCI_B_ENGINE();
};

class CP_SCI_B_TRANS : public CP_SCI_BASE {
 public:
  CP_SCI_B_TRANS();
};

class CP_J2610_PS : public CP_SCI_BASE {
 public:
  CP_J2610_PS();
  // 4 when the first K-line's transceiver (shared with SCI) is in use.
  uint8_t Start() override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};
