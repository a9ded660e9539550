// The K-line channel classes. ISO 9141 classes check only the length of a
// message; ISO 14230 classes check its header (CP_KLINE_BASE). Handles 3 and
// 4 drive the first K-line, 30 and 29 the second; which one a class takes
// depends on the device's board revision, and the pin-switched classes pick
// the free K-line when they start. Failures throw CErrorException.
#pragma once

#include "kline/KLineBase.h"

class CP_ISO9141 : public CP_KLINE_BASE {
 public:
  CP_ISO9141();
  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;  // DataSize 1 to 4128

 protected:
  CP_ISO9141(uint32_t protocolId, const char* name, uint8_t handleRev0, uint8_t handleRev1);
};

class CP_ISO9141_2 : public CP_ISO9141 {
 public:
  CP_ISO9141_2();
};

class CP_ISO9141_CH1 : public CP_ISO9141 {
 public:
  CP_ISO9141_CH1();
};

class CP_ISO9141_PS : public CP_ISO9141 {
 public:
  CP_ISO9141_PS();
  uint8_t Start() override;  // 4 when both K-lines are in use
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};

class CP_KWP2000 : public CP_KLINE_BASE {
 public:
  CP_KWP2000();

 protected:
  CP_KWP2000(uint32_t protocolId, const char* name, uint8_t handleRev0, uint8_t handleRev1);
};

class CP_KWP2000_2 : public CP_KWP2000 {
 public:
  CP_KWP2000_2();
};

class CP_ISO14230_CH1 : public CP_KWP2000 {
 public:
  CP_ISO14230_CH1();
};

class CP_KWP2000_PS : public CP_KWP2000 {
 public:
  CP_KWP2000_PS();
  uint8_t Start() override;  // 4 when both K-lines are in use
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;
};
