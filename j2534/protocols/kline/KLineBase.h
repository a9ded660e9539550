// CP_KLINE_BASE: what every K-line channel (ISO 9141 and ISO 14230 on the
// box's two K-lines) shares: the ISO 14230 header check, the transmit frame,
// the receive conversion (checksum byte and start-of-message indications),
// filters, periodic messages, the parameter checks and the three K-line
// IOCTLs: FIVE_BAUD_INIT and FAST_INIT (command-and-poll sequences) and
// K_LINE_MULTIPLEXER_CONTROL.
//
// Bit and byte timing, checksums and wake-up patterns are the firmware's.
// Every operation throws CErrorException with "<name> : ..." texts; the
// initialisations block until the box reports the result or their poll
// budget is spent (see fiveBaudInit / fastInit).
#pragma once

#include <cstdint>
#include <optional>

#include "channel/PBase.h"

class CP_KLINE_BASE : public CPBase {
 public:
  static constexpr float kDefaultDataRate = 10400.0f;
  static constexpr uint32_t kMinDataRate = 12;
  static constexpr uint32_t kMaxDataRate = 115200;
  static constexpr uint32_t kMaxIso14230Size = 259;  // 3 header + length byte + 255 data
  static constexpr uint8_t kStartRefused = 4;        // start result: K-line in use

  void Attach(CDevice& device) override;
  bool CheckTxMsg(const PASSTHRU_MSG& msg) override;  // ISO 14230 header check
  uint32_t BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) override;
  void ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) override;
  void StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) override;
  void StopPeriodicMsg(uint32_t msgId) override;
  void StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                      const PASSTHRU_MSG* flowControl, uint32_t filterId) override;
  void StopMsgFilter(uint32_t filterId) override;
  void Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) override;
  void CheckConfigParam(uint32_t id, uint32_t value, bool isSet) override;

  // The ISO 14230 length rule: the format byte's length (or the separate
  // length byte) against DataSize; with noChecksum a longer message passes.
  static bool iso14230LengthOk(const PASSTHRU_MSG& msg, bool noChecksum);

  // The K-line a pin-switched channel takes for the device's resource word
  // (bit 2: first K-line busy, bit 3: second busy); none when both are busy.
  static std::optional<uint8_t> choosePinSwitchedHandle(uint16_t resources, bool iso14230);

  bool rangeCheckOff() const { return rangeCheckOff_; }

 protected:
  // handleRev0 / handleRev1: the hardware handle on a device of board
  // revision other than 1 / of revision 1.
  CP_KLINE_BASE(uint32_t protocolId, const char* name, uint8_t handleRev0, uint8_t handleRev1);

  // Takes the handle of this class's K-line on the board revision in use.
  void selectHandleForRevision() { handleOverride_ = boardRevision_ == 1 ? handleRev1_ : handleRev0_; }
  bool noChecksum() const { return (connectFlags_ & ISO9141_NO_CHECKSUM) != 0; }
  // Boards that announce an initialisation's result without being polled.
  bool announcesInitResult() const;

  // FIVE_BAUD_INIT: one address byte in, the two key bytes out.
  void fiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output);
  // FAST_INIT: an optional start message in, the ECU's response out when
  // output is given.
  void fastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output);
  void multiplexerControl(const void* input);

  // J1962_PINS and the "no Pin selected" rule of the pin-switched classes;
  // label names the class in the refusal texts. Other parameters go on to
  // CheckConfigParam of this base.
  void checkPinSwitchedParam(uint32_t id, uint32_t value, bool isSet, const char* label);
  // Start of a pin-switched class: picks the K-line, then StartProtocol.
  uint8_t startPinSwitched(bool iso14230);

  bool rangeCheckOff_ = false;

 private:
  // Sum of the parameters' current values in the box (one GET_CONFIG).
  uint32_t configSum(std::initializer_list<uint32_t> ids);
  // Polls code until the status is not 2 (still running): at least maxPolls
  // times and for at least maxPolls * spacingMs of real time, pausing
  // spacingMs between polls. Returns the last answer.
  PASSTHRU_MSG pollResult(uint8_t code, uint32_t expectedDataSize, uint32_t spacingMs,
                          uint32_t maxPolls);
  // Waits up to timeoutMs for an unasked answer of this type.
  bool awaitAnnounced(uint8_t type, uint32_t timeoutMs, PASSTHRU_MSG& answer);

  uint8_t handleRev0_;
  uint8_t handleRev1_;
};
