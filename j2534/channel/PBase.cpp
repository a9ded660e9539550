#include "channel/PBase.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/CommInterface.h"
#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"
#include "api/DbgData.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kClearTimeoutMs = 1000;
constexpr uint32_t kConfigTimeoutMs = 1000;
constexpr uint32_t kExecProtocolTimeoutMs = 5000;
constexpr uint32_t kTxAnswerWaitMs = 2500;
constexpr int kTxOtherAnswersAllowed = 12;  // the thirteenth fails the write
constexpr uint32_t kTxBusyPauseMs = 100;
constexpr int kTxBusyRetries = 1000;
constexpr uint32_t kTxStatusStepMs = 500;
constexpr uint32_t kFastWaitStepMs = 10;
constexpr uint32_t kUsbWaitStepMs = 10;
constexpr uint32_t kSerialWaitStepMs = 1500;

// Transmit answer Data[0] values.
constexpr uint8_t kTxTaken = 1;
constexpr uint8_t kTxBusy = 2;
// Transmit status poll answer Data[0] values.
constexpr uint8_t kTxStatusSent = 2;
constexpr uint8_t kTxStatusGiveUp = 0xFE;
constexpr uint8_t kTxStatusFailed = 0xFF;
constexpr uint8_t kRxOverflow = 0xFF;
constexpr uint8_t kStartedInBox = 1;  // StartProtocol result

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool isIso15765Family(uint32_t protocolId) {
  return protocolId == ISO15765 || protocolId == ISO15765_PS || protocolId == SW_ISO15765_PS;
}

bool isSci(uint32_t protocolId) { return protocolId >= SCI_A_ENGINE && protocolId <= SCI_B_TRANS; }

uint32_t elapsedSince(uint32_t startMs) { return plat::tickMs() - startMs; }

}  // namespace

CPBase::CPBase() : rxRing_(kRxRingSize), mailbox_(kMailBoxSize), filters_(kDefaultFilterSlots) {}

CPBase::~CPBase() { stopInBox(); }

uint8_t CPBase::Start() {
  if (device_ == nullptr) return 0;
  const uint8_t result = device_->startProtocol(Handle(), connectFlags_, pinSwitched_);
  started_ = result == kStartedInBox;
  return result;
}

void CPBase::Attach(CDevice& device) {
  device_ = &device;
  link_ = &device.link();
  boardRevision_ = device.revision();
  boardNumber_ = device.board();
}

// ---------------------------------------------------------------------------
// Reading

// Receive entries are kept compact in the ring: the u32 second timestamp,
// the record's six header fields, then only its DataSize data bytes. The
// 1 MiB ring then holds thousands of bus messages (about 25,000 CAN frames)
// instead of 252 full 4156-byte records, so a reader that is late for a few
// milliseconds loses nothing. The receive thread writes an entry whole or not
// at all; a reader takes one whole entry in one lock hold of the ring.
namespace {
constexpr uint32_t kRecordHeader = offsetof(PASSTHRU_MSG, Data);
constexpr uint32_t kEntryHeader = 4 + kRecordHeader;

void traceShortEntry(const uint8_t* bytes, uint32_t requested, uint32_t received) {
  jtrace("Protocol Event error\n");
  jtrace("Count requested: %d\n", static_cast<int>(requested));
  jtrace("Count received:  %d\n", static_cast<int>(received));
  std::string text;
  char hex[4];
  for (uint32_t i = 0; i < received; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
    text += hex;
  }
  jtrace("%s\n", text.c_str());
}
}  // namespace

uint32_t CPBase::entryDataSize(const uint8_t* header) {
  PASSTHRU_MSG head;
  std::memcpy(&head, header + 4, kRecordHeader);
  return head.DataSize;
}

bool CPBase::readEntry(PASSTHRU_MSG& rec, uint32_t& secondTimestamp, uint32_t timeoutMs) {
  // One lock hold takes a whole entry. The ring wakes its waiting readers
  // itself; a read with no time to wait only looks (no system call).
  uint8_t header[kEntryHeader] = {};
  auto taken = rxRing_.readEntry(header, kEntryHeader, entryDataSize, rec.Data, PASSTHRU_MSG_DATA_SIZE);
  if (taken == CRingBuffer::Entry::Empty && rxLost_.load(std::memory_order_relaxed) && rxLost_.exchange(false))
    fail(ERR_BUFFER_OVERFLOW, "rx buffer overflow");  // every message before the loss was read
  if (taken == CRingBuffer::Entry::Empty && timeoutMs > 0 && rxRing_.waitForData(timeoutMs))
    taken = rxRing_.readEntry(header, kEntryHeader, entryDataSize, rec.Data, PASSTHRU_MSG_DATA_SIZE);
  if (taken == CRingBuffer::Entry::Corrupt) {
    // The receive thread never writes such an entry: the ring lost its
    // alignment, and the ring dropped everything in it.
    traceShortEntry(header, kEntryHeader + entryDataSize(header), kEntryHeader);
    return false;
  }
  if (taken != CRingBuffer::Entry::Taken) return false;
  std::memcpy(&secondTimestamp, header, 4);
  std::memcpy(&rec, header + 4, kRecordHeader);
  return true;
}

void CPBase::requireOpen() {
  if (!closed_ && (device_ == nullptr || !device_->notConnected())) return;
  rxRing_.interruptWaits();  // every later reader learns it at once as well
  if (closed_) fail(ERR_INVALID_CHANNEL_ID, "channel was disconnected");
  fail(ERR_DEVICE_NOT_CONNECTED, "Device not connected: connection to the box lost");
}

void CPBase::wakeWaiters() {
  rxRing_.interruptWaits();
  // A command or write waiting for its answer wakes too: it finds no
  // answer and asks requireOpen() before it reports a time-out.
  mailbox_.event().set();
}

void CPBase::close() {
  closed_ = true;
  wakeWaiters();
  stopInBox();
}

void CPBase::stopInBox() {
  // Only what this channel started: a refused start leaves the handle to
  // the channel that holds it.
  if (device_ == nullptr || !started_.exchange(false)) return;
  try {
    device_->stopProtocol(CPBase::Handle());
  } catch (...) {
    // Never thrown from a destructor; the box stops everything at its next reset.
  }
}

bool CPBase::takeOne(PASSTHRU_MSG& out, uint32_t waitMs) {
  requireOpen();
  // Converted in place in the application's slot; a slot that receives no
  // message does not count, so what is left in it does not matter.
  PASSTHRU_MSG& rec = out;
  uint32_t secondTimestamp = 0;
  if (!readEntry(rec, secondTimestamp, waitMs)) return false;
  if ((rec.TxFlags & 0xFF) == kRxOverflow) fail(ERR_BUFFER_OVERFLOW, "rx buffer overflow");
  if (rec.DataSize == 0) return false;
  rec.RxStatus = (rec.TxFlags & 7) == 1 ? TX_MSG_TYPE : 0;
  rec.ProtocolID = protocolId_;
  ConvertRxMsg(rec, secondTimestamp);
  rec.TxFlags = 0;
  const bool keepIndex =
      protocolId_ == J1850PWM ||
      (isIso15765Family(protocolId_) && (rec.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) != 0);
  if (!keepIndex) rec.ExtraDataIndex = rec.DataSize;
  return true;
}

bool CPBase::fastBoard() const {
  const bool usb = link_ != nullptr && link_->kind() == CCommInterface::kUSB;
  return (boardNumber_ == 32 && usb) || boardNumber_ == 42 || boardNumber_ == 44;
}

uint32_t CPBase::ReadMsgs(PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
  const uint32_t requested = *pNumMsgs;
  *pNumMsgs = 0;
  if (pinSwitched_ && !pinsSelected_) fail(ERR_PIN_INVALID, "no Pin selected");
  uint32_t count = 0;
  const uint32_t start = plat::tickMs();

  if (requested > 0 && fastBoard()) {
    // The box forwards what it receives on its own: poll the ring only.
    bool delivered = true;
    while (count < requested && (timeout == 0 || elapsedSince(start) <= timeout)) {
      if (takeOne(pMsg[count], delivered ? 0 : kFastWaitStepMs)) {
        *pNumMsgs = ++count;
        delivered = true;
      } else {
        delivered = false;
        if (timeout == 0) break;
      }
    }
  } else if (requested > 0) {
    const uint32_t minimum = device_ != nullptr ? device_->readMinTimeout() : 0;
    if (timeout < minimum) {
      jtrace("Timeout %u changed to ReadMinTimeout %u\n", timeout, minimum);
      timeout = minimum;
    }
    const bool usb = link_ != nullptr && link_->kind() == CCommInterface::kUSB;
    const uint32_t step = usb ? kUsbWaitStepMs : kSerialWaitStepMs;
    bool delivered = true;
    int misses = 0;
    while (count < requested) {
      if (takeOne(pMsg[count], delivered ? 0 : step)) {
        *pNumMsgs = ++count;
        delivered = true;
        misses = 0;
        continue;
      }
      delivered = false;
      if (++misses >= 2 && elapsedSince(start) > timeout) break;
      if (!PollRx()) fail(ERR_FAILED, "Hardware Tx buffer overflow");
    }
  }

  // Not traced as an error, and not thrown: an empty read is the usual
  // answer of a polling application, and unwinding costs more than the read.
  if (count == 0) return ERR_BUFFER_EMPTY;
  if (count < requested) J2534_THROW(ERR_TIMEOUT, "", name_ + " : Read Timeout");
  return STATUS_NOERROR;
}

// ---------------------------------------------------------------------------
// Writing

void CPBase::WriteMsgs(PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
  const uint32_t n = *pNumMsgs;
  *pNumMsgs = 0;
  if (pinSwitched_ && !pinsSelected_) fail(ERR_PIN_INVALID, "no Pin selected");
  for (uint32_t i = 0; i < n; ++i) {
    if (!CheckTxMsg(pMsg[i])) fail(ERR_INVALID_MSG, "invalid Messageformat");
  }
  requireLink();

  bool timedOut = false;
  std::vector<uint8_t> buffer(kTxFrameBuffer);
  for (uint32_t i = 0; i < n; ++i) {
    const bool blocking = timeout != 0 && i + 1 == n;
    std::lock_guard<std::recursive_mutex> guard(commandLock_);
    int busy = 0;
    for (;;) {
      mailbox_.reset();
      const uint32_t length = BuildTxFrame(pMsg[i], buffer.data(), blocking);
      if (!writeWholeFrame(*link_, buffer.data(), length, name_)) {
        fail(ERR_BUFFER_FULL, "Tx buffer full");
      }

      PASSTHRU_MSG answer;
      int others = 0;
      for (;;) {
        if (!waitChannelAnswer(mailbox_, answer, kTxAnswerWaitMs)) {
          link_->withdrawTx();  // reported failed: it must not reach the vehicle later
          requireOpen();  // no answer because the box is gone
          fail(ERR_TIMEOUT, "No response from Hardware %d %d", static_cast<int>(i), others);
        }
        if (answer.TxFlags == CMD_TRANSMIT) break;
        if (++others > kTxOtherAnswersAllowed) {
          const std::string text = name_ + " " + hex2(answer.TxFlags) + " : No response from Hardware";
          J2534_THROW(ERR_FAILED, text, text);
        }
      }
      if (answer.DataSize != 1) fail(ERR_FAILED, "Hardware could not transmit message");
      if (answer.Data[0] == kTxTaken) break;
      if (answer.Data[0] != kTxBusy || ++busy > kTxBusyRetries) {
        fail(ERR_FAILED, "Hardware could not transmit message");
      }
      plat::pause(kTxBusyPauseMs);  // the box's transmit buffer is full
    }
    *pNumMsgs += 1;
    if (blocking && !awaitTransmitted(pMsg[i], timeout)) timedOut = true;
  }
  if (timedOut) fail(ERR_TIMEOUT, "timeout while blocked tx");
}

uint8_t CPBase::TxStatusHandle(const PASSTHRU_MSG& msg) const {
  if (msg.ProtocolID == protocolId_) return Handle();
  if (msg.ProtocolID == CAN || msg.ProtocolID == CAN_PS) return 5;
  if (msg.ProtocolID == SW_CAN_PS) return 11;
  return Handle();
}

bool CPBase::awaitTransmitted(const PASSTHRU_MSG& msg, uint32_t timeout) {
  const std::vector<uint8_t> poll = buildFrame(TxStatusHandle(msg), CMD_TX_STATUS);
  const uint32_t start = plat::tickMs();
  bool failedOnHandle1 = false;
  bool sendPoll = true;
  while (elapsedSince(start) < timeout) {
    if (sendPoll) {
      mailbox_.reset();
      if (!writeWholeFrame(*link_, poll.data(), static_cast<uint32_t>(poll.size()), name_)) {
        fail(ERR_BUFFER_FULL, "Tx buffer full");
      }
    }
    PASSTHRU_MSG answer;
    if (!waitChannelAnswer(mailbox_, answer, kTxStatusStepMs)) {
      sendPoll = true;  // the poll may be lost: ask again
      continue;
    }
    if (answer.TxFlags != CMD_TX_STATUS) {
      sendPoll = false;
      continue;
    }
    sendPoll = true;
    const uint8_t status = answer.Data[0];
    if (status == kTxStatusSent) return !failedOnHandle1;
    if (status == kTxStatusGiveUp) return false;
    if (status == kTxStatusFailed) {
      if (answer.ProtocolID != 1) fail(ERR_FAILED, "could not tx blocked message");
      failedOnHandle1 = true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// IOCTLs

void CPBase::Ioctl(uint32_t ioctlId, void* pInput, void*) {
  switch (ioctlId) {
    case GET_CONFIG:
      return GetConfig(static_cast<SCONFIG_LIST*>(pInput));
    case SET_CONFIG:
      return SetConfig(static_cast<const SCONFIG_LIST*>(pInput));
    case CLEAR_TX_BUFFER:
      return ClearTxBuffer();
    case CLEAR_RX_BUFFER:
      return ClearRxBuffer();
    case CLEAR_PERIODIC_MSGS:
      return ClearPeriodicMsgs();
    case CLEAR_MSG_FILTERS:
      return ClearMsgFilters();
    default:
      fail(ERR_INVALID_IOCTL_ID, "invalid IOCTL_ID");
  }
}

uint8_t CPBase::HandleForProtocol(uint32_t protocolId) const {
  switch (protocolId) {
    case CAN_PS: return Handle();
    case SW_ISO15765_PS: return 12;
    case SW_CAN_PS: return 11;
    case CAN_CH1: return 31;
    case ISO15765_CH1: return 28;
    default: return static_cast<uint8_t>(protocolId);
  }
}

uint8_t CPBase::Handle() const {
  return static_cast<uint8_t>(handleOverride_ >= 0 ? handleOverride_ : protocolId_);
}

uint8_t CPBase::ExecCommand(const uint8_t* frame, uint32_t length, PASSTHRU_MSG& answer,
                            uint32_t timeoutMs, uint32_t expectedDataSize) {
  requireLink();
  std::lock_guard<std::recursive_mutex> guard(commandLock_);
  try {
    return channelCommand(*link_, mailbox_, name_, std::vector<uint8_t>(frame, frame + length),
                          answer, timeoutMs, expectedDataSize);
  } catch (const CErrorException& e) {
    if (e.code() == ERR_TIMEOUT) requireOpen();  // no answer because the box is gone
    throw;
  }
}

bool CPBase::PollRx() {
  if (link_ == nullptr) return false;
  const std::vector<uint8_t> poll = buildFrame(Handle(), CMD_RECEIVE);
  return writeWholeFrame(*link_, poll.data(), static_cast<uint32_t>(poll.size()), name_);
}

bool CPBase::clearCommand(uint8_t code) {
  const std::vector<uint8_t> f = buildFrame(Handle(), code);
  PASSTHRU_MSG answer;
  ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, kClearTimeoutMs, 1);
  return answer.Data[0] == 1;
}

void CPBase::ClearRxBuffer() {
  if (!clearCommand(CMD_CLEAR_RX_BUFFER)) fail(ERR_FAILED, "Clear Rx buffer failed");
  // A reader takes each entry in one lock hold of the ring (readEntry), so
  // a clear never falls between an entry's header and its data. What was
  // lost before the clear is no longer the application's concern.
  rxLost_ = false;
  rxRing_.clear();
}

void CPBase::ClearTxBuffer() {
  if (!clearCommand(CMD_CLEAR_TX_BUFFER)) fail(ERR_FAILED, "Clear Tx buffer failed");
}

void CPBase::ClearPeriodicMsgs() {
  if (!clearCommand(CMD_CLEAR_PERIODIC_MSGS)) fail(ERR_FAILED, "Clear periodic msgs failed");
}

void CPBase::ClearMsgFilters() {
  if (!clearCommand(CMD_CLEAR_MSG_FILTERS)) fail(ERR_TIMEOUT, "Clear Msg filters failed");
}

std::vector<uint8_t> CPBase::configPayload(const SCONFIG_LIST* list, bool isSet) {
  if (list->NumOfParams > kMaxConfigPairs) fail(ERR_EXCEEDED_LIMIT, "too many parameters");
  if (list->NumOfParams > 0 && list->ConfigPtr == nullptr) {
    fail(ERR_NULL_PARAMETER, "ConfigPtr is NULL");
  }
  std::vector<uint8_t> payload;
  payload.reserve(list->NumOfParams * 8);
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& c = list->ConfigPtr[i];
    CheckConfigParam(c.Parameter, c.Value, isSet);
    putLe32(payload, c.Parameter);
    putLe32(payload, c.Value);
  }
  return payload;
}

void CPBase::SetConfig(const SCONFIG_LIST* list) {
  const std::vector<uint8_t> payload = configPayload(list, true);
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& c = list->ConfigPtr[i];
    if (c.Parameter != DATA_RATE) continue;
    // The SCI rates are given rounded down: 7812 stands for 7812.5 baud.
    dataRate_ = (isSci(protocolId_) && c.Value == 7812) ? 7812.5 : c.Value;
  }
  const std::vector<uint8_t> f = buildFrame(Handle(), CMD_SET_CONFIG, payload.data(),
                                            static_cast<uint16_t>(payload.size()));
  PASSTHRU_MSG answer;
  ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, kConfigTimeoutMs, 1);
  if (answer.Data[0] == 2) fail(ERR_NOT_SUPPORTED, "SetConfig- Value out of Range");
  if (answer.Data[0] == 3) fail(ERR_PIN_INVALID, "SetConfig- Pin invalid");
}

void CPBase::GetConfig(SCONFIG_LIST* list) {
  const std::vector<uint8_t> payload = configPayload(list, false);
  const std::vector<uint8_t> f = buildFrame(Handle(), CMD_GET_CONFIG, payload.data(),
                                            static_cast<uint16_t>(payload.size()));
  PASSTHRU_MSG answer;
  ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, kConfigTimeoutMs, 0);
  // An answer without every pair would hand out values nobody read.
  if (answer.DataSize < payload.size()) fail(ERR_FAILED, "GetConfig- invalid answer");
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    list->ConfigPtr[i].Value = le32(answer.Data + i * 8 + 4);
  }
}

void CPBase::ExecProtocol() {
  const std::vector<uint8_t> f = buildFrame(Handle(), CMD_EXEC_PROTOCOL);
  PASSTHRU_MSG answer;
  ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, kExecProtocolTimeoutMs, 0);
  if (answer.DataSize < 1 || answer.Data[0] != 1) fail(ERR_FAILED, "ExecProtocol-> could not start");
}

// ---------------------------------------------------------------------------
// Receive thread side

void CPBase::deliver(uint8_t type, const PASSTHRU_MSG& rec, uint32_t secondTimestampUs) {
  if (type != CMD_RECEIVE) {
    mailbox_.post(&rec, frame::kRecordSize);
    return;
  }
  uint8_t entry[kEntryHeader + PASSTHRU_MSG_DATA_SIZE];
  const uint32_t size = std::min<uint32_t>(rec.DataSize, PASSTHRU_MSG_DATA_SIZE);
  std::memcpy(entry, &secondTimestampUs, 4);
  std::memcpy(entry + 4, &rec, kRecordHeader);
  std::memcpy(entry + kEntryHeader, rec.Data, size);
  if (rxLost_.load(std::memory_order_relaxed) && rxLost_.exchange(false)) {
    // The loss is reported before this message, where it happened.
    PASSTHRU_MSG marker{};
    marker.TxFlags = kRxOverflow;
    uint8_t head[kEntryHeader] = {};
    std::memcpy(head + 4, &marker, kRecordHeader);
    if (rxRing_.freeSpace() < 2 * kEntryHeader + size || !rxRing_.writeWhole(head, kEntryHeader)) {
      rxLost_ = true;
      jtrace("%s : receive buffer full, message dropped\n", name_.c_str());
      return;
    }
  }
  // A full ring keeps what it holds; the newest message is the one lost,
  // and the application learns it with ERR_BUFFER_OVERFLOW.
  if (!rxRing_.writeWhole(entry, kEntryHeader + size)) {
    rxLost_ = true;
    jtrace("%s : receive buffer full, message dropped\n", name_.c_str());
  }
}

// ---------------------------------------------------------------------------
// Helpers

void CPBase::requireLink() const {
  if (link_ == nullptr || !link_->isLoaded()) fail(ERR_FAILED, "physical layer is not loaded");
}

std::string CPBase::hex2(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

void CPBase::fail(uint32_t code, const char* fmt, ...) const {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  const std::string message = name_ + " : " + text;
  J2534_THROW(code, message, message);
}
