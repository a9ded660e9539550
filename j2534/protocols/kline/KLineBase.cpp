/*
 * Implements the common part of the K-line channels: message length checks, checksum trimming,
 * filters, periodic messages, parameter rules and the two ECU initialisations. An initialisation
 * reads the timing parameters, sends the start command, then gets the result either from an answer
 * the box announces in the mailbox or by polling, depending on board and link. The command lock is
 * held for that whole sequence. Pin-switched channels pick a free K-line from the device's
 * resource word before they start.
 */
#include "kline/KLineBase.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/CommInterface.h"
#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "kline/LineRules.h"
#include "platform/time.h"

namespace {

// Flags byte of a transmit frame.
constexpr uint8_t kTxLastBlocking = 0x80;
// Flags byte of the fast initialisation: the caller wants no response.
constexpr uint8_t kFastInitNoResponse = 0x10;
// Status byte of a received record: start-of-message indication.
constexpr uint8_t kRxStartOfMessage = 0x02;

// Initialisation answers.
constexpr uint8_t kInitDone = 1;
// This status keeps pollResult asking; any other status ends the loop.
constexpr uint8_t kInitRunning = 2;
constexpr uint8_t kInitRefused = 0;  // status of 0x0C: the box did not take it
constexpr uint32_t kInitCommandTimeoutMs = 500;
constexpr uint32_t kFiveBaudPollSpacingMs = 50;
constexpr uint32_t kFastInitPollSpacingMs = 10;
// Added to the polls that the timing parameters call for: 200 polls make 10 seconds at 50 ms
// spacing and 2 seconds at 10 ms.
constexpr uint32_t kExtraPolls = 200;
constexpr uint32_t kFiveBaudAnnounceSlackMs = 3000;
constexpr uint32_t kFastInitAnnounceSlackMs = 400;
constexpr uint32_t kFiveBaudResultSize = 3;  // status, two key bytes
constexpr uint32_t kFastInitHeader = 5;      // status, u32 timestamp
constexpr uint32_t kMultiplexerTimeoutMs = 5000;

// Pins of the connector that can carry no K-line: the grounds and battery.
constexpr uint8_t kMultiplexerRefused[] = {4, 5, 16};

// One byte at 10 bits (start, 8 data, stop).
constexpr double kBitsPerByte = 10.0;

constexpr const char* kTiming = "Timing- Value out of range";

// Each row covers an inclusive span of parameter IDs with one value range. J1962_PINS has no row
// because CheckConfigParam handles it apart.
constexpr lineproto::ParamRule kRules[] = {
    {DATA_RATE, DATA_RATE, CP_KLINE_BASE::kMinDataRate, CP_KLINE_BASE::kMaxDataRate,
     ERR_INVALID_BAUDRATE, "DATA_RATE- Value out of range", "DATA_RATE- Value out of range"},
    {LOOPBACK, LOOPBACK, 0, 1, ERR_NOT_SUPPORTED, "LOOPBACK- Value out of range",
     "LOOPBACK- Value out of range"},
    {P1_MIN, TWUP, 0, 65535, ERR_NOT_SUPPORTED, kTiming, kTiming},  // P1_MIN..P4_MAX, W1..W5, TIDLE, TINIL, TWUP
    {W0, W0, 0, 65535, ERR_NOT_SUPPORTED, kTiming, kTiming},
    {PARITY, PARITY, 0, 2, ERR_NOT_SUPPORTED, "Parity- Value out of range",
     "Parity- Value out of range"},
    {DATA_BITS, DATA_BITS, 0, 1, ERR_NOT_SUPPORTED, "DATA_BITS- Value out of range",
     "DATA_BITS- Value out of range"},
    {FIVE_BAUD_MOD, FIVE_BAUD_MOD, 0, 3, ERR_NOT_SUPPORTED, "FIVE_BAUD_MOD- Value out of range",
     "FIVE_BAUD_MOD- Value out of range"},
};

// Assembles the value low byte first, whatever the host's byte order: 01 02 00 00 gives 513. The
// casts keep the shift by 24 out of signed arithmetic.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

CP_KLINE_BASE::CP_KLINE_BASE(uint32_t protocolId, const char* name, uint8_t handleRev0,
                             uint8_t handleRev1)
    : handleRev0_(handleRev0), handleRev1_(handleRev1) {
  protocolId_ = protocolId;
  name_ = name;
  handleOverride_ = handleRev0;
  dataRate_ = kDefaultDataRate;
}

void CP_KLINE_BASE::Attach(CDevice& device) {
  CPBase::Attach(device);
  // This is a copy taken at attach time, and CheckConfigParam reads the copy, not the device.
  rangeCheckOff_ = device.kLineRangeCheckOff();
  selectHandleForRevision();
}

// ---------------------------------------------------------------------------
// Messages

bool CP_KLINE_BASE::iso14230LengthOk(const PASSTHRU_MSG& msg, bool noChecksum) {
  const uint32_t size = msg.DataSize;
  // An application that handles checksums itself may send one byte more, the checksum.
  if (size < 1 || size > kMaxIso14230Size + (noChecksum ? 1 : 0)) return false;
  const uint8_t format = msg.Data[0];
  const uint32_t length = format & 0x3F;
  uint32_t expected = 0;
  // The low six bits give the data length, and zero moves it to a separate byte after the
  // addresses. Format 0x82 expects 2 + 3 = 5 bytes; format 0x80 with 10 in the fourth byte expects
  // 14. A message too short to hold its length byte is refused, because the expected size is then
  // at least 4.
  if (format & 0x80) {
    // Target and source address follow the format byte.
    expected = length != 0 ? length + 3 : msg.Data[3] + 4u;
  } else if (format & 0x40) {
    expected = size;  // this format gives the length nowhere
  } else {
    // No addresses here, so the header is one byte, or two with a separate length byte: 0x03
    // expects 4 bytes, and 0x00 followed by 10 expects 12.
    expected = length != 0 ? length + 1 : msg.Data[1] + 2u;
  }
  // With application checksums, bytes beyond the expected length are accepted; otherwise the size
  // must match exactly.
  return size == expected || (noChecksum && size >= expected);
}

bool CP_KLINE_BASE::CheckTxMsg(const PASSTHRU_MSG& msg) {
  return iso14230LengthOk(msg, noChecksum());
}

uint32_t CP_KLINE_BASE::BuildTxFrame(const PASSTHRU_MSG& msg, uint8_t* buffer, bool lastBlocking) {
  // Only the bound of the data array is tested here. The ISO 14230 length rule belongs to
  // CheckTxMsg.
  if (msg.DataSize > PASSTHRU_MSG_DATA_SIZE) fail(ERR_INVALID_MSG, "invalid Messageformat");
  return lineproto::buildTransmit(Handle(), lastBlocking ? kTxLastBlocking : 0, msg, buffer);
}

void CP_KLINE_BASE::ConvertRxMsg(PASSTHRU_MSG& msg, uint32_t secondTimestamp) {
  // On a received record TxFlags holds the box's status byte.
  if (msg.TxFlags & kRxStartOfMessage) {
    // Only the first byte has arrived: time-stamp its start, hand out no data.
    msg.RxStatus |= START_OF_MESSAGE;
    // Duration of one byte in microseconds: at 10400 baud, 10 / 10400 s is cut to 961. A rate of 0
    // gives no correction instead of a division by zero.
    const uint32_t byteUs =
        dataRate_ > 0 ? static_cast<uint32_t>(kBitsPerByte / dataRate_ * 1000000.0) : 0;
    // The stamp is moved back by one byte time, from the byte's end to its start. The unsigned
    // subtraction wraps if the stamp is smaller than that.
    msg.Timestamp = secondTimestamp - byteUs;
    msg.DataSize = 0;
    msg.ExtraDataIndex = 0;
    return;
  }
  // The last byte is the checksum unless the application handles it or the
  // record was cut at the largest size.
  if (!noChecksum() && msg.DataSize > 0 && msg.DataSize < PASSTHRU_MSG_DATA_SIZE) --msg.DataSize;
  // Set after the trim, so a stripped checksum is not reported as extra data either.
  msg.ExtraDataIndex = msg.DataSize;
}

// ---------------------------------------------------------------------------
// Periodic messages and filters

void CP_KLINE_BASE::StartPeriodicMsg(const PASSTHRU_MSG& msg, uint32_t slot, uint32_t interval) {
  // Both limits apply: 81 plus two addresses and one data byte is 4 bytes and passes, while a
  // 13-byte message fails even with a correct format byte.
  if (msg.DataSize < 4 || msg.DataSize > 12 || !CheckTxMsg(msg))
    fail(ERR_INVALID_MSG, "invalid Messageformat");
  if (!lineproto::startPeriodic(*this, Handle(), slot, interval, {}, msg))
    fail(ERR_FAILED, "Hardware could not start periodic transmitter");
}

void CP_KLINE_BASE::StopPeriodicMsg(uint32_t msgId) {
  if (!lineproto::stopPeriodic(*this, Handle(), msgId))
    fail(ERR_FAILED, "Hardware could not stop periodic transmitter");
}

void CP_KLINE_BASE::StartMsgFilter(uint32_t type, const PASSTHRU_MSG* mask,
                                   const PASSTHRU_MSG* pattern, const PASSTHRU_MSG*,
                                   uint32_t filterId) {
  if (mask == nullptr || pattern == nullptr) fail(ERR_NULL_PARAMETER, "invalid Filter");
  if (mask->DataSize < 1 || mask->DataSize > 12) fail(ERR_INVALID_MSG, "invalid Maskmessageformat");
  if (pattern->DataSize < 1 || pattern->DataSize > 12)
    fail(ERR_INVALID_MSG, "invalid Patternmessageformat");
  if (type != PASS_FILTER && type != BLOCK_FILTER) fail(ERR_FAILED, "invalid Filtertype");
  if (!lineproto::installFilter(*this, Handle(), filterId, type, *mask, *pattern))
    fail(ERR_FAILED, "Hardware could not enable filter");
}

void CP_KLINE_BASE::StopMsgFilter(uint32_t filterId) {
  if (!lineproto::stopFilter(*this, Handle(), filterId))
    fail(ERR_FAILED, "Hardware could not stop message filter");
}

// ---------------------------------------------------------------------------
// Parameters

void CP_KLINE_BASE::CheckConfigParam(uint32_t id, uint32_t value, bool isSet) {
  // After the next check, rule can be null only for J1962_PINS, and that case returns before rule
  // is dereferenced.
  const lineproto::ParamRule* rule = lineproto::findRule(kRules, id);
  if (rule == nullptr && id != J1962_PINS) fail(ERR_NOT_SUPPORTED, "unsupported Parameter");
  if (!isSet) return;
  if (id == J1962_PINS) {
    if (!lineproto::pinsPlausible(value)) fail(ERR_PIN_INVALID, "J1962_PINS invalid value");
    return;
  }
  // The switch lifts the limits for DATA_RATE alone; the other parameters are still checked.
  if (id == DATA_RATE && rangeCheckOff_) return;
  lineproto::checkValue(*rule, value, name_);
}

void CP_KLINE_BASE::checkPinSwitchedParam(uint32_t id, uint32_t value, bool isSet,
                                          const char* label) {
  if (id == J1962_PINS) {
    if (!isSet) return;
    // The low byte of the value is the L-line pin. A channel connected with ISO9141_K_LINE_ONLY
    // accepts 0x0700 but refuses 0x070F, which names pin 15 as well.
    const bool lLinePinGiven = (value & 0xFF) != 0;
    if (!lineproto::pinsPlausible(value) ||
        ((connectFlags_ & ISO9141_K_LINE_ONLY) != 0 && lLinePinGiven)) {
      const std::string l(label);
      J2534_THROW(ERR_PIN_INVALID, l + " : Value invalid", l + " : J1962_PINS invalid value");
    }
    return;
  }
  // DATA_RATE is exempt, and the others pass without pins only while dataRateBeforePins_ is still
  // set.
  if (id != DATA_RATE && !pinsSelected_ && !dataRateBeforePins_)
    fail(ERR_PIN_INVALID, "no Pin selected");
  // The qualified name bypasses virtual dispatch. A derived override that forwards to this method
  // would otherwise be called again without end.
  CP_KLINE_BASE::CheckConfigParam(id, value, isSet);
}

std::optional<uint8_t> CP_KLINE_BASE::choosePinSwitchedHandle(uint16_t resources, bool iso14230) {
  constexpr uint16_t kFirstKLineBusy = 0x04;
  constexpr uint16_t kSecondKLineBusy = 0x08;
  // The first K-line is preferred and uses the protocol ID itself as its handle; the second has
  // handles of its own. With resources 0x04 an ISO 14230 channel gets 29, and with 0x0C there is
  // none.
  if ((resources & kFirstKLineBusy) == 0) return iso14230 ? ISO14230 : ISO9141;
  if ((resources & kSecondKLineBusy) == 0) return iso14230 ? 29 : 30;
  return std::nullopt;
}

uint8_t CP_KLINE_BASE::startPinSwitched(bool iso14230) {
  if (device_ == nullptr) fail(ERR_FAILED, "no device");
  const std::optional<uint8_t> handle =
      choosePinSwitchedHandle(device_->usedResources().first, iso14230);
  if (!handle) {
    // Both K-lines belong to running channels: stop neither of them when
    // this refused channel is destroyed.
    device_ = nullptr;
    link_ = nullptr;
    return kStartRefused;
  }
  handleOverride_ = *handle;
  return CPBase::Start();
}

// ---------------------------------------------------------------------------
// IOCTLs

void CP_KLINE_BASE::Ioctl(uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case FIVE_BAUD_INIT:
      return fiveBaudInit(static_cast<const SBYTE_ARRAY*>(pInput),
                          static_cast<SBYTE_ARRAY*>(pOutput));
    case FAST_INIT:
      return fastInit(static_cast<const PASSTHRU_MSG*>(pInput),
                      static_cast<PASSTHRU_MSG*>(pOutput));
    case K_LINE_MULTIPLEXER_CONTROL:
      return multiplexerControl(pInput);
    // These three are refused here, so they never reach the base class.
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      fail(ERR_NOT_SUPPORTED, "unsupported IOCTL_ID");
    default:
      CPBase::Ioctl(ioctlId, pInput, pOutput);
  }
}

// Decides how an initialisation result arrives. Board 44 announces it on any link, board 32 only
// over USB, and a missing link counts as not USB.
bool CP_KLINE_BASE::announcesInitResult() const {
  const bool usb = link_ != nullptr && link_->kind() == CCommInterface::kUSB;
  return boardNumber_ == 44 || (boardNumber_ == 32 && usb);
}

// Reads the named parameters through GetConfig and adds them up; the callers use the sum as a
// number of milliseconds.
uint32_t CP_KLINE_BASE::configSum(std::initializer_list<uint32_t> ids) {
  std::vector<SCONFIG> params;
  for (uint32_t id : ids) params.push_back(SCONFIG{id, 0});
  SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
  GetConfig(&list);
  uint64_t sum = 0;
  // Capping each value at 65535 bounds the wait and the sum: five parameters give at most 327675,
  // well within 32 bits.
  for (const SCONFIG& p : params) sum += std::min<uint32_t>(p.Value, 65535);
  return static_cast<uint32_t>(sum);
}

PASSTHRU_MSG CP_KLINE_BASE::pollResult(uint8_t code, uint32_t expectedDataSize,
                                       uint32_t spacingMs, uint32_t maxPolls) {
  // The budget is a count of polls spaced by a pause; it is also held as
  // real time, so shortened pauses (tests) do not shorten the wait.
  const uint32_t start = plat::tickMs();
  const uint64_t budgetMs = static_cast<uint64_t>(maxPolls) * spacingMs;
  PASSTHRU_MSG answer{};
  for (uint32_t polls = 1;; ++polls) {
    lineproto::command(*this, Handle(), code, {}, answer, kInitCommandTimeoutMs, expectedDataSize);
    // A failure status also ends the loop, so the caller has to compare the status with kInitDone.
    if (answer.Data[0] != kInitRunning) return answer;
    // Both the poll count and the elapsed time must be used up before giving up. The answer
    // returned then still says running, which the callers treat as failure.
    if (polls >= maxPolls && plat::tickMs() - start >= budgetMs) return answer;
    plat::pause(spacingMs);
  }
}

bool CP_KLINE_BASE::awaitAnnounced(uint8_t type, uint32_t timeoutMs, PASSTHRU_MSG& answer) {
  const uint32_t start = plat::tickMs();
  for (;;) {
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
    const uint32_t elapsed = plat::tickMs() - start;
    if (elapsed >= timeoutMs) return false;
    // An answer of another type is dropped and the wait goes on. Passing only the remaining time
    // keeps such answers from extending the deadline.
    if (waitChannelAnswer(mailbox_, answer, timeoutMs - elapsed) && answer.TxFlags == type)
      return true;
  }
}

void CP_KLINE_BASE::fiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output) {
  if (input == nullptr || output == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL parameter");
  if (input->NumOfBytes != 1)
    fail(ERR_NOT_SUPPORTED, "wrong number of parameters for 5 baud init");
  if (input->BytePtr == nullptr || output->BytePtr == nullptr)
    fail(ERR_NULL_PARAMETER, "invalid IOCTL parameter");

  // Held until the result is in, so no other thread taking this lock can slip a command between
  // the start and its result. Being recursive, it can be locked again by calls made on this
  // thread.
  std::lock_guard<std::recursive_mutex> guard(commandLock_);
  // The timings are read before the init command goes out, because they size the wait that follows
  // it.
  const uint32_t s = configSum({W1, W2, W3, W4, W5});
  PASSTHRU_MSG answer{};
  lineproto::command(*this, Handle(), CMD_FIVE_BAUD_INIT, {input->BytePtr[0]}, answer,
                     kInitCommandTimeoutMs, 1);
  if (answer.Data[0] != kInitDone) fail(ERR_FAILED, "No response from ECU");

  if (announcesInitResult()) {
    if (!awaitAnnounced(CMD_FIVE_BAUD_RESULT, s + kFiveBaudAnnounceSlackMs, answer))
      fail(ERR_FAILED, "No response from ECU");
  } else {
    // A timing sum of 500 gives 500 / 50 + 200 = 210 polls, a budget of 10.5 seconds.
    answer = pollResult(CMD_FIVE_BAUD_RESULT, kFiveBaudResultSize, kFiveBaudPollSpacingMs,
                        s / kFiveBaudPollSpacingMs + kExtraPolls);
  }
  // Covers both ways of getting the result. All three bytes must be there because the two key
  // bytes are copied out next.
  if (answer.Data[0] != kInitDone || answer.DataSize < kFiveBaudResultSize)
    fail(ERR_FAILED, "No response from ECU");
  output->BytePtr[0] = answer.Data[1];
  output->BytePtr[1] = answer.Data[2];
  output->NumOfBytes = 2;
}

void CP_KLINE_BASE::fastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output) {
  // A null or empty input is allowed and starts the initialisation without a message.
  const bool hasMessage = input != nullptr && input->DataSize > 0;
  if (hasMessage && !CheckTxMsg(*input)) fail(ERR_INVALID_MSG, "invalid Messageformat");

  std::lock_guard<std::recursive_mutex> guard(commandLock_);
  const uint32_t t = configSum({TIDLE, TINIL, TWUP});
  // Flags byte, then the start message, or four zero bytes when there is none.
  const size_t n = hasMessage ? std::min<size_t>(input->DataSize, sizeof input->Data) : 4;
  std::vector<uint8_t> payload(1 + n, 0);
  // A null output means the caller wants no response, and the box is told so.
  payload[0] = output == nullptr ? kFastInitNoResponse : uint8_t{0};
  if (hasMessage) std::copy_n(input->Data, n, payload.begin() + 1);
  PASSTHRU_MSG answer{};
  lineproto::command(*this, Handle(), CMD_FAST_INIT, payload, answer, kInitCommandTimeoutMs);
  // Only a refusal or an empty answer stops here, with a different error code than a silent ECU
  // gives later. Both done and running go on to wait for the result.
  if (answer.DataSize < 1 || answer.Data[0] == kInitRefused)
    fail(ERR_DEVICE_NOT_CONNECTED, "No response from device");

  if (announcesInitResult()) {
    // With timings of 300, 25 and 50 the sum is 375 and the wait 2 * 375 + 400 = 1150 ms.
    if (!awaitAnnounced(CMD_FAST_INIT_RESULT, 2 * t + kFastInitAnnounceSlackMs, answer))
      fail(ERR_FAILED, "No response from ECU");
  } else {
    answer = pollResult(CMD_FAST_INIT_RESULT, 0, kFastInitPollSpacingMs,
                        t / kFastInitPollSpacingMs + kExtraPolls);
  }
  if (answer.Data[0] != kInitDone) fail(ERR_FAILED, "No response from ECU");
  // Without an output the status alone decides success, so the size test below does not apply.
  if (output == nullptr) return;
  // A result without its time stamp carries no response to hand out.
  if (answer.DataSize < kFastInitHeader) fail(ERR_FAILED, "No response from ECU");

  // The size is capped at the data array before the header is taken off; the test above rules out
  // underflow. An answer of 12 bytes leaves 7 response bytes, and ExtraDataIndex becomes 6 when
  // the checksum is cut.
  const uint32_t size = std::min<uint32_t>(answer.DataSize, PASSTHRU_MSG_DATA_SIZE) - kFastInitHeader;
  *output = answer;
  // Read from answer, not output, whose data is overwritten by the move below.
  output->Timestamp = le32(answer.Data + 1);
  std::memmove(output->Data, answer.Data + kFastInitHeader, size);
  output->DataSize = size;
  // The struct copy brought the box's own status and flags along, so these fields are reset for
  // the application.
  output->RxStatus = 0;
  output->TxFlags = 0;
  output->ProtocolID = protocolId_;
  // The caller cuts the response at ExtraDataIndex: the checksum goes,
  // unless the application handles checksums itself.
  output->ExtraDataIndex = (noChecksum() || size == 0) ? size : size - 1;
}

void CP_KLINE_BASE::multiplexerControl(const void* input) {
  if (input == nullptr) fail(ERR_NULL_PARAMETER, "invalid IOCTL parameter");
  // The input is a single byte holding the line number, not an SBYTE_ARRAY as in the 5 baud init.
  const uint8_t line = *static_cast<const uint8_t*>(input);
  for (uint8_t refused : kMultiplexerRefused)
    if (line == refused) fail(ERR_NOT_SUPPORTED, "CMD_K_LINE_MULTIPLEXER_CONTROL - Value out of range");
  PASSTHRU_MSG answer{};
  lineproto::command(*this, Handle(), CMD_K_LINE_MULTIPLEXER, {line}, answer,
                     kMultiplexerTimeoutMs);
  // A refusal by the box is reported with the same error code as a line refused by the list above.
  if (answer.DataSize < 1 || answer.Data[0] != 1) fail(ERR_NOT_SUPPORTED, "Value out of range");
}
