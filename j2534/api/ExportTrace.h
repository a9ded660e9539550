// CExportTrace: the argument, result and data lines that the exports write.
// One method per place in an export, so an export traces with one call. The
// methods only format and write; whether a line is due (tracing bit, the
// export's data bit) is decided by the export through CDbgData::traces().
//
// Identifiers, flag sets and codes print as names in symbolic mode and as
// "0x%08X" in values mode (CDbgData::symbolic()). Pointers handed in by the
// application may be NULL: their lines are left out, nothing is read through
// them. Message data is never read beyond PASSTHRU_MSG_DATA_SIZE bytes.
//
// Lines go to a TraceOut: jtrace() in the library, a capture in tests. No
// method throws anything but std::bad_alloc (the exports' guards catch it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "j2534.h"

class CDbgData;
struct SentLabels;
struct ReceivedLabels;

// Where trace lines go. Each call is one complete line, "\n" included.
class TraceOut {
 public:
  virtual void line(const std::string& text) = 0;

 protected:
  ~TraceOut() = default;
};

// The trace sink, through jtrace().
TraceOut& jtraceOut();

// The lines of a data dump without their title: at most maxBytes of data,
// 16 bytes a line as "%02X " each, ": " after the 8th byte of a line, eight
// spaces in front.
std::vector<std::string> dumpLines(const uint8_t* data, uint32_t size, uint32_t maxBytes);

class CExportTrace {
 public:
  explicit CExportTrace(const CDbgData& dbg, TraceOut& out = jtraceOut()) : dbg_(dbg), out_(out) {}

  // "%s :\n" with the title, then the message's data lines (nothing at all
  // when msg is NULL).
  void dump(const char* title, const PASSTHRU_MSG* msg) const;

  void openResult(uint32_t result, const uint32_t* pDeviceID) const;
  void connectArguments(uint32_t deviceId, uint32_t protocolId, uint32_t flags,
                        uint32_t baudRate) const;
  // deviceFound false gives the invalid device ID line.
  void connectResult(bool deviceFound, uint32_t result, const uint32_t* pChannelID) const;
  void disconnectArguments(uint32_t channelId) const;

  void readMsgsArguments(uint32_t channelId, const uint32_t* pNumMsgs, uint32_t timeout) const;
  // The result line, then the first message read when there is one.
  void readMsgsResult(bool deviceFound, uint32_t result, const PASSTHRU_MSG* pMsg,
                      const uint32_t* pNumMsgs) const;
  void writeMsgsArguments(uint32_t channelId, const PASSTHRU_MSG* pMsg, const uint32_t* pNumMsgs,
                          uint32_t timeout) const;
  void writeMsgsResult(bool deviceFound, uint32_t result, const uint32_t* pNumMsgs) const;

  void startPeriodicArguments(uint32_t channelId, const PASSTHRU_MSG* pMsg,
                              uint32_t timeInterval) const;
  void startPeriodicResult(bool deviceFound, uint32_t result, const uint32_t* pMsgID) const;
  void stopPeriodicArguments(uint32_t channelId, uint32_t msgId) const;

  void startFilterArguments(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* pMask,
                            const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl) const;
  void startFilterResult(bool deviceFound, uint32_t result, const uint32_t* pFilterID) const;
  void stopFilterArguments(uint32_t channelId, uint32_t filterId) const;

  void programmingVoltageArguments(uint32_t pinNumber, uint32_t voltage) const;
  void readVersionArguments() const;

  // ChannelID and IoctlID, then what the IOCTL's input holds (FIVE_BAUD_INIT,
  // K_LINE_MULTIPLEXER_CONTROL, FAST_INIT input message, SET_CONFIG list).
  void ioctlArguments(uint32_t channelId, uint32_t ioctlId, const void* pInput) const;
  // The same in two steps, so that the export writes the input only once it
  // is known to be readable: the ChannelID and IoctlID lines,
  void ioctlHeader(uint32_t channelId, uint32_t ioctlId) const;
  // then the input. A SET_CONFIG list longer than a frame holds shows no
  // entries (the channel refuses it without reading them).
  void ioctlInput(uint32_t ioctlId, const void* pInput) const;
  // What the IOCTL returned in its output (FAST_INIT's output message);
  // written after the work, when the output holds the answer.
  void ioctlOutput(uint32_t ioctlId, const void* pOutput) const;

  // "<export> : return = %s\n"; deviceFound false gives the export's
  // "invalid channel ID" / "invalid device ID" line instead.
  void result(const char* exportName, bool deviceFound, uint32_t result) const;
  // The same for PassThruSetProgrammingVoltage, PassThruIoctl and
  // PassThruReadVersion, which print the code with "%lu" in values mode.
  void resultLu(const char* exportName, bool deviceFound, uint32_t result) const;

 private:
  void write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // A channel of the argument lines: idText of the channel number, or the
  // whole ChannelID in hexadecimal.
  std::string channelText(uint32_t channelId) const;
  std::string protocolText(uint32_t protocolId) const;
  std::string txFlagsText(uint32_t bits) const;
  std::string rxStatusText(uint32_t bits) const;
  // ProtocolID, TxFlags and DataSize of a message to send (its dump is
  // separate: PassThruWriteMsgs writes other lines in between).
  void sentHeader(const SentLabels& labels, const PASSTHRU_MSG& msg) const;
  // ProtocolID, RxStatus, Timestamp, DataSize and ExtraDataIndex of a
  // message the library filled in, then its dump.
  void receivedMessage(const ReceivedLabels& labels, const PASSTHRU_MSG& msg) const;
  void setConfigList(const void* pInput) const;
  void invalidId(const char* exportName) const;

  const CDbgData& dbg_;
  TraceOut& out_;
};
