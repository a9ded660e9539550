/*
 * Maps a protocol ID to the row that tells how to create its channel object. findProtocolEntry()
 * scans a constant table; the row it returns holds the error texts for a refused creation and a
 * make() instance, which builds the concrete class and hands it back as a CPBase. The lookup
 * itself creates nothing, so a caller can look at the row before it constructs a channel.
 */
#include "channel/ProtocolFactory.h"

#include <array>

#include "channel/PBase.h"
#include "Protocols.h"
#include "ProtocolsMore.h"
#include "j2534.h"

namespace {

// Every instance has the same signature, so one field of the row type can hold any of them.
// Exhausted memory surfaces as std::bad_alloc, not as a null pointer.
template <class Protocol>
std::unique_ptr<CPBase> make() {
  return std::make_unique<Protocol>();
}

// Adjacent literals are joined at compile time, so name must be a string literal.
#define IN_USE(name) "ERR_CHANNEL_IN_USE --> CreateChannel() " name " is already running"
#define NO_MEMORY(name) "no memory available for new " name " protocol"

// The array size is deduced from the rows. Rows with false carry a null in-use text, so that text
// must not be used unchecked.
const std::array kTable = {
    ProtocolEntry{J1850VPW, true, IN_USE("J1850VPW"), NO_MEMORY("J1850VPW"), make<CP_J1850VPW>},
    ProtocolEntry{J1850PWM, true, IN_USE("J1850PWM"), NO_MEMORY("J1850PWM"), make<CP_J1850PWM>},
    ProtocolEntry{ISO9141, true, IN_USE("ISO9141"), NO_MEMORY("ISO9141"), make<CP_ISO9141>},
    ProtocolEntry{ISO14230, true, IN_USE("ISO14230"), NO_MEMORY("ISO14230"), make<CP_KWP2000>},
    ProtocolEntry{CAN, true, IN_USE("CAN"), NO_MEMORY("CAN"), make<CP_CAN>},
    ProtocolEntry{ISO15765, true, IN_USE("ISO15765"), NO_MEMORY("ISO15765"), make<CP_ISO15765>},
    ProtocolEntry{SCI_A_ENGINE, true, IN_USE("SCI_A_ENGINE"), NO_MEMORY("SCI_A_ENGINE"),
                  make<CP_SCI_A_ENGINE>},
    ProtocolEntry{SCI_A_TRANS, true, IN_USE("SCI_A_TRANS"), NO_MEMORY("SCI_A_TRANS"),
                  make<CP_SCI_A_TRANS>},
    ProtocolEntry{SCI_B_ENGINE, true, IN_USE("SCI_B_ENGINE"), NO_MEMORY("SCI_B_ENGINE"),
                  make<CP_SCI_B_ENGINE>},
    ProtocolEntry{SCI_B_TRANS, true, IN_USE("SCI_B_TRANS"), NO_MEMORY("SCI_B_TRANS"),
                  make<CP_SCI_B_TRANS>},
    ProtocolEntry{J1850VPW_PS, false, nullptr, NO_MEMORY("J1850VPW"), make<CP_J1850VPW_PS>},
    ProtocolEntry{J1850PWM_PS, false, nullptr, NO_MEMORY("J1850PWM_PS"), make<CP_J1850PWM_PS>},
    ProtocolEntry{ISO9141_PS, false, nullptr, NO_MEMORY("ISO9141_PS"), make<CP_ISO9141_PS>},
    ProtocolEntry{ISO14230_PS, false, nullptr, NO_MEMORY("ISO14230_PS"), make<CP_KWP2000_PS>},
    ProtocolEntry{CAN_PS, false, nullptr, NO_MEMORY("CAN_PS"), make<CP_CAN_PS>},
    ProtocolEntry{ISO15765_PS, false, nullptr, NO_MEMORY("ISO15765_PS"), make<CP_ISO15765_PS>},
    ProtocolEntry{J2610_PS, false, nullptr, NO_MEMORY("CP_J2610_PS"), make<CP_J2610_PS>},
    ProtocolEntry{SW_ISO15765_PS, true, IN_USE("SW_ISO15765_PS"), NO_MEMORY("SW_ISO15765_PS"),
                  make<CP_SW_ISO15765>},
    ProtocolEntry{SW_CAN_PS, true, IN_USE("SW_CAN_PS"), NO_MEMORY("SW_CAN_PS"), make<CP_SWCAN>},
    ProtocolEntry{CAN_CH1, true, IN_USE("CAN_CH1"), NO_MEMORY("CAN_CH1"), make<CP_CAN_2>},
    ProtocolEntry{ISO9141_CH1, true, IN_USE("ISO9141_CH2"), NO_MEMORY("CP_ISO9141_CH2"),
                  make<CP_ISO9141_CH1>},
    ProtocolEntry{ISO14230_CH1, true, IN_USE("ISO14230_CH2"), NO_MEMORY("CP_ISO14230_CH2"),
                  make<CP_ISO14230_CH1>},
    ProtocolEntry{ISO9141_2, true, IN_USE("ISO9141_2"), NO_MEMORY("ISO9141_2"), make<CP_ISO9141_2>},
    ProtocolEntry{ISO14230_2, true, IN_USE("ISO14230_2"), NO_MEMORY("ISO14230_2"),
                  make<CP_KWP2000_2>},
};

#undef IN_USE
#undef NO_MEMORY

}  // namespace

const ProtocolEntry* findProtocolEntry(uint32_t protocolId) {
  for (const ProtocolEntry& entry : kTable) {
    // The loop binds by reference, so this address is the table row's own; that of a copy would
    // dangle. If an ID appeared twice, the first row would win.
    if (entry.protocolId == protocolId) return &entry;
  }
  return nullptr;
}
