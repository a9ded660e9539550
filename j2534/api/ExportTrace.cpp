/*
 * Turns the arguments, results and message data of the PassThru exports into trace lines and hands
 * them to a TraceOut. An export calls an arguments method before its work and a result method
 * after it, because some pointers are read in both places and hold different values by then. The
 * small text helpers pick names or hexadecimal from the debug settings, label tables supply the
 * line beginnings, and write() does the formatting. The trace object holds just references to the
 * settings and the output, so both must outlive it.
 */
#include "api/ExportTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "api/DbgData.h"
#include "api/Names.h"
#include "channel/PBase.h"

namespace {

class JTraceOut final : public TraceOut {
 public:
  // Passes the text as an argument of "%s", because it may contain percent signs that jtrace()
  // would otherwise take for conversions.
  void line(const std::string& text) override { jtrace("%s", text.c_str()); }
};

// The result has ten characters, for example 0x0000001F for 31, so the buffer has room for it and
// the terminator.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

// The labels of a message handed in by the application, aligned as each
// export aligns its lines.
struct SentLabels {
  // The line labels end in " = " because sentHeader() puts the value straight after them. The dump
  // title has no such ending, since dump() adds " :" itself.
  const char* protocolId;
  const char* txFlags;
  const char* dataSize;
  const char* dumpTitle;
};
constexpr SentLabels kWriteMsg = {
    "PassThruWriteMsgs : pMsg->ProtocolID     = ", "PassThruWriteMsgs : pMsg->TxFlags        = ",
    "PassThruWriteMsgs : pMsg->DataSize       = ", "PassThruWriteMsgs pMsg->Data"};
constexpr SentLabels kPeriodicMsg = {"PassThruStartPeriodicMsg : pMsg->ProtocolID     = ",
                                     "PassThruStartPeriodicMsg : pMsg->TxFlags        = ",
                                     "PassThruStartPeriodicMsg : pMsg->DataSize       = ",
                                     "PassThruStartPeriodic pMsg->Data"};
// The three filter label sets are padded to the width of the longest, pFlowControlMsg->ProtocolID,
// so that the equals signs of all three messages stand in one column. A longer label means padding
// all three sets again.
constexpr SentLabels kMaskMsg = {"PassThruStartMsgFilter : pMaskMsg->ProtocolID        = ",
                                 "PassThruStartMsgFilter : pMaskMsg->TxFlags           = ",
                                 "PassThruStartMsgFilter : pMaskMsg->DataSize          = ",
                                 "PassThruStartMsgFilter pMaskMsg->Data"};
constexpr SentLabels kPatternMsg = {"PassThruStartMsgFilter : pPatternMsg->ProtocolID     = ",
                                    "PassThruStartMsgFilter : pPatternMsg->TxFlags        = ",
                                    "PassThruStartMsgFilter : pPatternMsg->DataSize       = ",
                                    "PassThruStartMsgFilter pPatternMsg->Data"};
constexpr SentLabels kFlowControlMsg = {"PassThruStartMsgFilter : pFlowControlMsg->ProtocolID = ",
                                        "PassThruStartMsgFilter : pFlowControlMsg->TxFlags    = ",
                                        "PassThruStartMsgFilter : pFlowControlMsg->DataSize   = ",
                                        "PassThruStartMsgFilter pFlowControlMsg->Data"};
constexpr SentLabels kFastInitIn = {
    "PassThruIoctl : pIn->ProtocolID     = ", "PassThruIoctl : pIn->TxFlags        = ",
    "PassThruIoctl : pIn->DataSize       = ", "PassThruIoctl pIn->Data"};

// The labels of a message the library filled in.
struct ReceivedLabels {
  // The initializers below fill these fields by position, so the order here must match theirs; all
  // are plain strings, and the compiler would not notice a swap.
  const char* protocolId;
  const char* rxStatus;
  const char* timestamp;
  const char* dataSize;
  const char* extraDataIndex;
  const char* dumpTitle;
};
constexpr ReceivedLabels kReadMsg = {"PassThruReadMsgs : pMsgCurrent->ProtocolID     = ",
                                     "PassThruReadMsgs : pMsgCurrent->RxStatus       = ",
                                     "PassThruReadMsgs : pMsgCurrent->Timestamp      = ",
                                     "PassThruReadMsgs : pMsgCurrent->DataSize       = ",
                                     "PassThruReadMsgs : pMsgCurrent->ExtraDataIndex = ",
                                     "PassThruReadMsgs pMsgCurrent->Data"};
constexpr ReceivedLabels kFastInitOut = {
    "PassThruIoctl : pOut->ProtocolID     = ", "PassThruIoctl : pOut->RxStatus       = ",
    "PassThruIoctl : pOut->Timestamp      = ", "PassThruIoctl : pOut->DataSize       = ",
    "PassThruIoctl : pOut->ExtraDataIndex = ", "PassThruIoctl pOut->Data"};

namespace {

// Exports whose failed lookup is a device, not a channel.
constexpr const char* kDeviceLevelExports[] = {"PassThruConnect", "PassThruSetProgrammingVoltage",
                                               "PassThruReadVersion"};

// Compares the characters, not the pointers, so the caller's literal need not be the same object
// as the one in the list. A name that is not listed, such as PassThruIoctl, gets the channel
// wording.
bool isDeviceLevel(const char* exportName) {
  for (const char* name : kDeviceLevelExports) {
    if (std::string_view(name) == exportName) return true;
  }
  return false;
}

}  // namespace

// The object is built on first use and lives until the program ends, so a CExportTrace may keep
// the reference. It has no state of its own, and callers can share it.
TraceOut& jtraceOut() {
  static JTraceOut out;
  return out;
}

// Collects bytes into one line and stores the line at every sixteenth byte. With size 5000 and
// maxBytes 100, n is 100, which gives six full lines and a last one of four bytes.
std::vector<std::string> dumpLines(const uint8_t* data, uint32_t size, uint32_t maxBytes) {
  std::vector<std::string> lines;
  // DataSize comes from the application and may be larger than the data array, so the array size
  // is one of the limits.
  uint32_t n = std::min({size, maxBytes, static_cast<uint32_t>(PASSTHRU_MSG_DATA_SIZE)});
  std::string line;
  int inLine = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Holds exactly two digits, the space and the terminator.
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X ", data[i]);
    line += byte;
    ++inLine;
    // The separator is added as soon as the eighth byte is in, so a dump of exactly eight bytes
    // ends with it too.
    if (inLine == 8) line += ": ";
    if (inLine == 16) {
      lines.push_back("        " + line + "\n");
      line.clear();
      inLine = 0;
    }
  }
  // Stores a last, partly filled line. After a multiple of sixteen bytes, or none, inLine is 0 and
  // no blank line is added.
  if (inLine != 0) lines.push_back("        " + line + "\n");
  return lines;
}

// Formats in two passes like jtrace(), but lets an allocation failure reach the caller. Text of up
// to 511 characters fits the stack buffer; anything longer is formatted again into a string of the
// length that the first pass reported.
void CExportTrace::write(const char* format, ...) const {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out_.line(std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up args, so it is started anew.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  // Drops the extra character that was there to take the terminator, which would otherwise become
  // part of the line.
  big.resize(static_cast<size_t>(n));
  out_.line(big);
}

// The name map is asked by channel number, so symbolic mode first takes that number out of the
// ChannelID; values mode shows the ChannelID whole.
std::string CExportTrace::channelText(uint32_t channelId) const {
  return dbg_.symbolic() ? dbg_.idText(J2534_CHANNEL_OF(channelId)) : hex(channelId);
}

std::string CExportTrace::protocolText(uint32_t protocolId) const {
  return dbg_.symbolic() ? names::protocolName(protocolId) : hex(protocolId);
}

std::string CExportTrace::txFlagsText(uint32_t bits) const {
  return dbg_.symbolic() ? names::txFlagsText(bits) : hex(bits);
}

std::string CExportTrace::rxStatusText(uint32_t bits) const {
  return dbg_.symbolic() ? names::rxStatusText(bits) : hex(bits);
}

// The title is written even when no data line follows, as with a DataSize or byte limit of 0.
void CExportTrace::dump(const char* title, const PASSTHRU_MSG* msg) const {
  if (msg == nullptr) return;
  write("%s :\n", title);
  for (const std::string& line : dumpLines(msg->Data, msg->DataSize, dbg_.dataBytes())) {
    // These lines are already complete, so they skip write() and its formatting.
    out_.line(line);
  }
}

// DataSize is printed as the application gave it, not as the dump limits it, so an oversized value
// remains visible in the trace.
void CExportTrace::sentHeader(const SentLabels& labels, const PASSTHRU_MSG& msg) const {
  write("%s%s\n", labels.protocolId, protocolText(msg.ProtocolID).c_str());
  write("%s%s\n", labels.txFlags, txFlagsText(msg.TxFlags).c_str());
  write("%s0x%08X\n", labels.dataSize, msg.DataSize);
}

void CExportTrace::receivedMessage(const ReceivedLabels& labels, const PASSTHRU_MSG& msg) const {
  write("%s%s\n", labels.protocolId, protocolText(msg.ProtocolID).c_str());
  write("%s%s\n", labels.rxStatus, rxStatusText(msg.RxStatus).c_str());
  // Cast because "%lu" needs an unsigned long, which can be wider than the 32-bit field; the same
  // goes for the other decimal values here.
  write("%s%lu\n", labels.timestamp, static_cast<unsigned long>(msg.Timestamp));
  write("%s0x%08X\n", labels.dataSize, msg.DataSize);
  write("%s0x%08X\n", labels.extraDataIndex, msg.ExtraDataIndex);
  dump(labels.dumpTitle, &msg);
}

// Both formats take exactly one string, so the choice between them leaves the argument list valid.
void CExportTrace::invalidId(const char* exportName) const {
  write(isDeviceLevel(exportName) ? "%s : invalid device ID\n" : "%s : invalid channel ID\n",
        exportName);
}

// With deviceFound false the code in result is not printed at all; the invalid ID line takes its
// place.
void CExportTrace::result(const char* exportName, bool deviceFound, uint32_t result) const {
  if (!deviceFound) return invalidId(exportName);
  write("%s : return = %s\n", exportName, dbg_.codeText(result).c_str());
}

// Differs from result() in values mode alone: code 7 is written as 7 here and as 0x00000007 there.
void CExportTrace::resultLu(const char* exportName, bool deviceFound, uint32_t result) const {
  if (!deviceFound) return invalidId(exportName);
  if (dbg_.symbolic()) {
    write("%s : return = %s\n", exportName, names::errorName(result).c_str());
  } else {
    write("%s : return = %lu\n", exportName, static_cast<unsigned long>(result));
  }
}

// Reads the DeviceID at the moment of the call, even for a failure code, so it shows whatever the
// application's variable holds after the open.
void CExportTrace::openResult(uint32_t result, const uint32_t* pDeviceID) const {
  std::string code = dbg_.codeText(result);
  if (pDeviceID != nullptr) {
    write("PassThruOpen : return = %s, *pDeviceID = 0x%08X\n", code.c_str(), *pDeviceID);
  } else {
    write("PassThruOpen : return = %s, *pDeviceID = NULL\n", code.c_str());
  }
}

// Only the protocol follows the symbolic setting; DeviceID and Flags stay hexadecimal and the baud
// rate decimal in both modes.
void CExportTrace::connectArguments(uint32_t deviceId, uint32_t protocolId, uint32_t flags,
                                    uint32_t baudRate) const {
  write("PassThruConnect : DeviceID = 0x%08X, ProtocolID = %s, Flags = 0x%08X, BaudRate = %lu\n",
        deviceId, protocolText(protocolId).c_str(), flags, static_cast<unsigned long>(baudRate));
}

// Needs the lookup outcome, unlike openResult(), because a connect starts from an existing
// DeviceID. The ChannelID is read through the pointer after the work, so it is the value the
// application gets.
void CExportTrace::connectResult(bool deviceFound, uint32_t result,
                                 const uint32_t* pChannelID) const {
  if (!deviceFound) return invalidId("PassThruConnect");
  std::string code = dbg_.codeText(result);
  if (pChannelID != nullptr) {
    write("PassThruConnect : return = %s, *pChannelID = 0x%08X\n", code.c_str(), *pChannelID);
  } else {
    write("PassThruConnect : return = %s, *pChannelID = NULL\n", code.c_str());
  }
}

void CExportTrace::disconnectArguments(uint32_t channelId) const {
  write("PassThruDisconnect : ChannelID = %s\n", channelText(channelId).c_str());
}

// Has to run before the read: *pNumMsgs is still the number of messages asked for, and the export
// later stores the number delivered in the same place.
void CExportTrace::readMsgsArguments(uint32_t channelId, const uint32_t* pNumMsgs,
                                     uint32_t timeout) const {
  write("PassThruReadMsgs : ChannelID            = %s\n", channelText(channelId).c_str());
  if (pNumMsgs != nullptr) {
    write("PassThruReadMsgs : *pNumMsgs            = %lu\n", static_cast<unsigned long>(*pNumMsgs));
  }
  write("PassThruReadMsgs : Timeout              = %lu\n", static_cast<unsigned long>(timeout));
}

void CExportTrace::readMsgsResult(bool deviceFound, uint32_t result, const PASSTHRU_MSG* pMsg,
                                  const uint32_t* pNumMsgs) const {
  if (!deviceFound) return invalidId("PassThruReadMsgs");
  // A NULL count is shown as 0, which also keeps the message below from being read.
  uint32_t count = pNumMsgs != nullptr ? *pNumMsgs : 0;
  write("PassThruReadMsgs : return = %s, *pNumMsgs = %lu\n", dbg_.codeText(result).c_str(),
        static_cast<unsigned long>(count));
  // Only the first message is traced, even if count is 3. With a count of 0 the buffer holds no
  // answer, so it is left alone.
  if (pMsg != nullptr && count > 0) receivedMessage(kReadMsg, *pMsg);
}

// The dump comes last, after the count and the timeout, which is why sentHeader() and dump() are
// separate calls. As with reads, only the first of several messages is shown.
void CExportTrace::writeMsgsArguments(uint32_t channelId, const PASSTHRU_MSG* pMsg,
                                      const uint32_t* pNumMsgs, uint32_t timeout) const {
  write("PassThruWriteMsgs : ChannelID            = %s\n", channelText(channelId).c_str());
  if (pMsg != nullptr) sentHeader(kWriteMsg, *pMsg);
  if (pNumMsgs != nullptr) {
    write("PassThruWriteMsgs : *pNumMsgs            = %lu\n",
          static_cast<unsigned long>(*pNumMsgs));
  }
  write("PassThruWriteMsgs : Timeout              = %lu\n", static_cast<unsigned long>(timeout));
  dump(kWriteMsg.dumpTitle, pMsg);
}

// The count is read again after the work, so together with the arguments line it shows how many of
// the requested messages were taken.
void CExportTrace::writeMsgsResult(bool deviceFound, uint32_t result,
                                   const uint32_t* pNumMsgs) const {
  if (!deviceFound) return invalidId("PassThruWriteMsgs");
  uint32_t count = pNumMsgs != nullptr ? *pNumMsgs : 0;
  write("PassThruWriteMsgs : return = %s, *pNumMsgs = %lu\n", dbg_.codeText(result).c_str(),
        static_cast<unsigned long>(count));
}

void CExportTrace::startPeriodicArguments(uint32_t channelId, const PASSTHRU_MSG* pMsg,
                                          uint32_t timeInterval) const {
  write("PassThruStartPeriodicMsg : ChannelID            = %s\n", channelText(channelId).c_str());
  if (pMsg != nullptr) sentHeader(kPeriodicMsg, *pMsg);
  write("PassThruStartPeriodicMsg : TimeInterval         = %lu\n",
        static_cast<unsigned long>(timeInterval));
  dump(kPeriodicMsg.dumpTitle, pMsg);
}

void CExportTrace::startPeriodicResult(bool deviceFound, uint32_t result,
                                       const uint32_t* pMsgID) const {
  if (!deviceFound) return invalidId("PassThruStartPeriodicMsg");
  // A NULL pointer is printed as 0 here, not as the word NULL that the open and connect results
  // use.
  uint32_t id = pMsgID != nullptr ? *pMsgID : 0;
  write("PassThruStartPeriodicMsg : return = %s, *pMsgID = %lu\n", dbg_.codeText(result).c_str(),
        static_cast<unsigned long>(id));
}

void CExportTrace::stopPeriodicArguments(uint32_t channelId, uint32_t msgId) const {
  write("PassThruStopPeriodicMsg : ChannelID = %s\n", channelText(channelId).c_str());
  // The MsgID is hexadecimal here but decimal in startPeriodicResult(), so a message started as 10
  // is stopped as 0x0000000A. Keep this in mind when matching the two lines; filter identifiers
  // behave the same way.
  write("PassThruStopPeriodicMsg : MsgID     = 0x%08X\n", msgId);
}

void CExportTrace::startFilterArguments(uint32_t channelId, uint32_t filterType,
                                        const PASSTHRU_MSG* pMask, const PASSTHRU_MSG* pPattern,
                                        const PASSTHRU_MSG* pFlowControl) const {
  write("PassThruStartMsgFilter : ChannelID  = %s\n", channelText(channelId).c_str());
  std::string type = dbg_.symbolic() ? names::filterTypeName(filterType) : hex(filterType);
  write("PassThruStartMsgFilter : FilterType = %s\n", type.c_str());
  // Pairs each message with its labels so that one loop can treat all three alike. The reference
  // points to one of the constant label tables, so nothing is copied.
  struct Given {
    const SentLabels& labels;
    const PASSTHRU_MSG* msg;
  };
  for (const Given& given : {Given{kMaskMsg, pMask}, Given{kPatternMsg, pPattern},
                             Given{kFlowControlMsg, pFlowControl}}) {
    // A pass or block filter has no flow control message, so a NULL entry is normal and leaves no
    // lines.
    if (given.msg == nullptr) continue;
    sentHeader(given.labels, *given.msg);
    dump(given.labels.dumpTitle, given.msg);
  }
}

void CExportTrace::startFilterResult(bool deviceFound, uint32_t result,
                                     const uint32_t* pFilterID) const {
  if (!deviceFound) return invalidId("PassThruStartMsgFilter");
  uint32_t id = pFilterID != nullptr ? *pFilterID : 0;
  write("PassThruStartMsgFilter : return = %s, *pFilterID = %lu\n", dbg_.codeText(result).c_str(),
        static_cast<unsigned long>(id));
}

void CExportTrace::stopFilterArguments(uint32_t channelId, uint32_t filterId) const {
  write("PassThruStopMsgFilter : ChannelID = %s\n", channelText(channelId).c_str());
  write("PassThruStopMsgFilter : FilterID     = 0x%08X\n", filterId);
}

// The pin is a plain number in both modes. The voltage goes through voltageName() in symbolic mode
// and is decimal otherwise, so 12000 is printed as 12000.
void CExportTrace::programmingVoltageArguments(uint32_t pinNumber, uint32_t voltage) const {
  write("PassThruSetProgrammingVoltage : PinNumber = %lu\n", static_cast<unsigned long>(pinNumber));
  if (dbg_.symbolic()) {
    write("PassThruSetProgrammingVoltage : Voltage = %s\n", names::voltageName(voltage).c_str());
  } else {
    write("PassThruSetProgrammingVoltage : Voltage = %lu\n", static_cast<unsigned long>(voltage));
  }
}

// Writes no values, so the line is the same in both modes.
void CExportTrace::readVersionArguments() const { write("PassThruReadVersion\n"); }

// Reads the input at once, so it suits callers that already know pInput to be readable; others
// call the two steps themselves with their check in between.
void CExportTrace::ioctlArguments(uint32_t channelId, uint32_t ioctlId, const void* pInput) const {
  ioctlHeader(channelId, ioctlId);
  ioctlInput(ioctlId, pInput);
}

void CExportTrace::ioctlHeader(uint32_t channelId, uint32_t ioctlId) const {
  // The value for values mode: the whole identifier, whichever object the IOCTL addresses.
  std::string id = hex(channelId);
  if (dbg_.symbolic()) {
    // Device-level IOCTLs name the device, the others the channel.
    bool deviceLevel = names::ioctlInfo(ioctlId).target == names::IoctlTarget::Device;
    // The map holds devices and channels under separate numbers, so the right part of the
    // identifier must be taken out first; the wrong one would show another name or the invalid
    // text.
    id = dbg_.idText(deviceLevel ? J2534_DEVICE_OF(channelId) : J2534_CHANNEL_OF(channelId));
  }
  std::string ioctl = dbg_.symbolic() ? names::ioctlName(ioctlId) : hex(ioctlId);
  write("PassThruIoctl : ChannelID = %s\n", id.c_str());
  write("PassThruIoctl : IoctlID   = %s\n", ioctl.c_str());
}

// ioctlId alone decides which type pInput is cast to, so a new case must match the structure that
// IOCTL really takes. Identifiers without a case write nothing and leave the input unread.
void CExportTrace::ioctlInput(uint32_t ioctlId, const void* pInput) const {
  if (pInput == nullptr) return;
  switch (ioctlId) {
    case FIVE_BAUD_INIT: {
      const auto* bytes = static_cast<const SBYTE_ARRAY*>(pInput);
      // Both the count and the pointer are checked before the first byte is read. An array
      // starting with 0x33 gives "ECU-Adr: 0x33"; an empty one gives no line.
      if (bytes->NumOfBytes > 0 && bytes->BytePtr != nullptr) {
        write("                ECU-Adr: 0x%02X\n", bytes->BytePtr[0]);
      }
      break;
    }
    case K_LINE_MULTIPLEXER_CONTROL:
      // The input is a single byte here, not a structure, so no more than that is read.
      write("PassThruIoctl : Pin       = %u\n", *static_cast<const uint8_t*>(pInput));
      break;
    case FAST_INIT: {
      const auto& msg = *static_cast<const PASSTHRU_MSG*>(pInput);
      sentHeader(kFastInitIn, msg);
      dump(kFastInitIn.dumpTitle, &msg);
      break;
    }
    case SET_CONFIG:
      setConfigList(pInput);
      break;
    default:
      break;
  }
}

void CExportTrace::setConfigList(const void* pInput) const {
  const auto* list = static_cast<const SCONFIG_LIST*>(pInput);
  // Symbolic mode goes without this heading, since its IoctlID line already carries the name of
  // the IOCTL.
  if (!dbg_.symbolic()) write("PassThruIoctl : SET_CONFIG:\n");
  // Stops before the first entry is read if the list is missing or too long. A list of exactly
  // kMaxConfigPairs entries is still shown in full.
  if (list->ConfigPtr == nullptr || list->NumOfParams > CPBase::kMaxConfigPairs) return;
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& config = list->ConfigPtr[i];
    if (dbg_.symbolic()) {
      // Names are right-aligned in sixteen places to line up the values; the value text depends on
      // the parameter, so both are passed on.
      write("     ID Value = %16s - Value = %s\n", names::parameterName(config.Parameter).c_str(),
            names::parameterValueText(config.Parameter, config.Value).c_str());
    } else {
      // Here the value is printed as signed, so 0xFFFFFFFF appears as -1. The parameter has at
      // least two digits, and larger numbers are not cut.
      write("     ID Value = 0x%02X - Value = %d\n", config.Parameter,
            static_cast<int>(config.Value));
    }
  }
}

// Call it after the work, since the message is read from the application's output buffer. For
// other IOCTLs pOutput has a different type and is not touched.
void CExportTrace::ioctlOutput(uint32_t ioctlId, const void* pOutput) const {
  if (ioctlId != FAST_INIT || pOutput == nullptr) return;
  receivedMessage(kFastInitOut, *static_cast<const PASSTHRU_MSG*>(pOutput));
}
