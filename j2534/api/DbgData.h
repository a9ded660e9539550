// CDbgData: what the exports write to the trace. Holds the debug level and
// the data byte count read from the registry at every PassThruOpen, answers
// "is this traced / symbolic", writes the settings banner and keeps the name
// map of DeviceIDs and channel numbers (locked: every export uses it). The
// export lines themselves are formatted by CExportTrace (ExportTrace.h).
// jtrace() is the one way the J2534 library writes a trace line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Writes one trace line through the trace sink with the J2534 library's
// module settings (filter 0x10000, tab 0, prefix "J2534: "). Never throws.
void jtrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class CDbgData {
 public:
  static constexpr uint32_t kTracing = 0x80000000u;
  static constexpr uint32_t kSymbolic = 0x40000000u;
  static constexpr uint32_t kWriteMsgs = 0x01;
  static constexpr uint32_t kReadMsgs = 0x02;
  static constexpr uint32_t kStartPeriodicMsg = 0x04;
  static constexpr uint32_t kStartMsgFilter = 0x08;
  static constexpr uint32_t kIoctl = 0x10;
  static constexpr uint32_t kDefaultDataBytes = 100;

  // Reads "Dbg Level" and "Dbg Data Num" of the trace settings key; a missing
  // key leaves the values as they are. Never throws.
  void readSettings();
  // The same two settings given directly (programs that trace without a
  // hive, such as the fuzz target of the trace lines).
  void setSettings(uint32_t level, uint32_t dataBytes) {
    level_ = level;
    dataBytes_ = dataBytes;
  }
  // The settings banner written after readSettings at every PassThruOpen.
  void writeBanner() const;

  uint32_t level() const { return level_.load(std::memory_order_relaxed); }
  uint32_t dataBytes() const { return dataBytes_.load(std::memory_order_relaxed); }
  bool isSet(uint32_t bits) const { return (level() & bits) != 0; }
  bool tracing() const { return isSet(kTracing) && outputOn_.load(std::memory_order_relaxed); }
  // Whether the trace sink writes lines at all (QUARVO_TRACE set); with it
  // off nothing is traced, whatever the level, so no line is formatted for
  // nothing. Set at every PassThruOpen; on until then.
  void setOutputOn(bool on) { outputOn_ = on; }
  bool symbolic() const { return isSet(kSymbolic); }
  // Tracing is on and, when dataBit is not 0, that export's data bit is set.
  bool traces(uint32_t dataBit = 0) const { return tracing() && (dataBit == 0 || isSet(dataBit)); }

  // A return code as the result lines print it: the name in symbolic mode,
  // "0x%08X" in values mode.
  std::string codeText(uint32_t code) const;

  void remember(uint32_t id, uint32_t protocolId);
  void forget(uint32_t id);
  // "0x%08X (%s)" with the remembered protocol name, or
  // "0x%08X (INVALId ChannelId)" when the id is not in the map.
  std::string idText(uint32_t id) const;

 private:
  // Written by PassThruOpen while other threads' exports read them.
  std::atomic<uint32_t> level_{0};
  std::atomic<uint32_t> dataBytes_{kDefaultDataBytes};
  std::atomic<bool> outputOn_{true};
  mutable std::mutex mapLock_;
  std::unordered_map<uint32_t, uint32_t> names_;
};
