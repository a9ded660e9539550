/*
 * Binds each K-line protocol ID to a pair of hardware handles and leaves nearly all behaviour to
 * CP_KLINE_BASE. The constructors pass the handle for revision 1 boards last, so swapping the two
 * arguments moves a class to the other K-line. The pin-switched classes also route their start and
 * their parameter checks through the base's pin rules.
 */
#include "kline/KLineChannels.h"

namespace {

// Hardware handles of the two K-lines.
constexpr uint8_t kFirst9141 = 3;
constexpr uint8_t kSecond9141 = 30;
constexpr uint8_t kFirst14230 = 4;
constexpr uint8_t kSecond14230 = 29;

}  // namespace

CP_ISO9141::CP_ISO9141() : CP_ISO9141(ISO9141, "ISO9141", kFirst9141, kSecond9141) {}

CP_ISO9141::CP_ISO9141(uint32_t protocolId, const char* name, uint8_t handleRev0,
                       uint8_t handleRev1)
    : CP_KLINE_BASE(protocolId, name, handleRev0, handleRev1) {}

// Replaces the base's ISO 14230 header check. No header byte is examined here, so only an empty or
// oversized message fails.
bool CP_ISO9141::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return msg.DataSize >= 1 && msg.DataSize <= PASSTHRU_MSG_DATA_SIZE;
}

// The vendor channels address the K-line that the revision-1 boards call first.
CP_ISO9141_2::CP_ISO9141_2() : CP_ISO9141(ISO9141_2, "ISO9141_2", kSecond9141, kFirst9141) {}

CP_ISO9141_CH1::CP_ISO9141_CH1()
    : CP_ISO9141(ISO9141_CH1, "ISO9141_CH1", kSecond9141, kFirst9141) {}

CP_ISO9141_PS::CP_ISO9141_PS() : CP_ISO9141(ISO9141_PS, "ISO9141_PS", kFirst9141, kSecond9141) {
  pinSwitched_ = true;
}

uint8_t CP_ISO9141_PS::Start() { return startPinSwitched(false); }

void CP_ISO9141_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  checkPinSwitchedParam(id, value, isSet, "CP_ISO9141_PS");
}

CP_KWP2000::CP_KWP2000() : CP_KWP2000(ISO14230, "ISO14230", kFirst14230, kSecond14230) {}

CP_KWP2000::CP_KWP2000(uint32_t protocolId, const char* name, uint8_t handleRev0,
                       uint8_t handleRev1)
    : CP_KLINE_BASE(protocolId, name, handleRev0, handleRev1) {}

CP_KWP2000_2::CP_KWP2000_2() : CP_KWP2000(ISO14230_2, "ISO14230_2", kSecond14230, kFirst14230) {}

CP_ISO14230_CH1::CP_ISO14230_CH1()
    : CP_KWP2000(ISO14230_CH1, "ISO14230_CH1", kSecond14230, kFirst14230) {}

CP_KWP2000_PS::CP_KWP2000_PS()
    : CP_KWP2000(ISO14230_PS, "ISO14230_PS", kFirst14230, kSecond14230) {
  pinSwitched_ = true;
}

// true asks for the ISO 14230 pair, handle 4 or 29; the ISO 9141 class passes false for 3 or 30.
uint8_t CP_KWP2000_PS::Start() { return startPinSwitched(true); }

void CP_KWP2000_PS::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  checkPinSwitchedParam(id, value, isSet, "CP_KWP2000_PS");
}
