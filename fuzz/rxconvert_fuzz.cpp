// A box's receive record as every protocol turns it into the PASSTHRU_MSG the
// application reads: whatever status byte, time stamps and data the box
// sends, the message stays within its data array and ExtraDataIndex within
// its data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "channel/PBase.h"
#include "channel/ProtocolFactory.h"
#include "j2534.h"

namespace {

constexpr uint32_t kProtocols[] = {
    J1850VPW,     J1850PWM,     ISO9141,     ISO14230,       CAN,          ISO15765,
    SCI_A_ENGINE, SCI_A_TRANS,  SCI_B_ENGINE, SCI_B_TRANS,   J1850VPW_PS,  J1850PWM_PS,
    ISO9141_PS,   ISO14230_PS,  CAN_PS,      ISO15765_PS,    J2610_PS,     SW_ISO15765_PS,
    SW_CAN_PS,    CAN_CH1,      ISO9141_CH1, ISO14230_CH1,   ISO15765_CH1, ISO9141_2,
    ISO14230_2};

uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Input: protocol index, status byte (the record's TxFlags), 4 bytes of
// time stamp, 4 of the second time stamp, then the record's data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const ProtocolEntry* entry = findProtocolEntry(kProtocols[data[0] % std::size(kProtocols)]);
  if (entry == nullptr || entry->create == nullptr) return 0;
  std::unique_ptr<CPBase> protocol = entry->create();

  auto msg = std::make_unique<PASSTHRU_MSG>();
  msg->ProtocolID = 1;
  msg->TxFlags = data[1];
  msg->Timestamp = le32(data + 2);
  const uint32_t second = le32(data + 6);
  const size_t n = std::min<size_t>(size - 10, PASSTHRU_MSG_DATA_SIZE);
  if (n > 0) std::memcpy(msg->Data, data + 10, n);
  msg->DataSize = static_cast<uint32_t>(n);
  try {
    protocol->ConvertRxMsg(*msg, second);
  } catch (...) {
    return 0;  // refusing a record is allowed; corrupting the message is not
  }
  if (msg->DataSize > PASSTHRU_MSG_DATA_SIZE || msg->ExtraDataIndex > msg->DataSize) std::abort();
  return 0;
}
