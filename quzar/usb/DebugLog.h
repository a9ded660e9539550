// The optional debug log "DebugLog.txt" in the home folder: kept only when
// the file exists before the open (the previous one becomes "backup.log").
// Lines start with the milliseconds since start ("%011llu ") when the time
// prefix is on. Every call flushes, so the log holds everything up to a crash
// or a hang. Thread-safe (client and receive thread write); every call
// does nothing while no log is open. Never throws.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "ObjectLog.h"

namespace qzusb {

class DebugLog {
 public:
  ~DebugLog() { close(); }
  // Probes home + "DebugLog.txt" with modeProbe; when it opens, rotates it to
  // "backup.log" and creates a new one with modeCreate. true when a log is open.
  bool open(const std::string& home, const std::string& modeProbe, const std::string& modeCreate,
            bool timePrefix);
  void close();
  bool isOpen() const;

  // One line (the format carries its own "\n"), with the time prefix.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A transfer (see formatTransfer). With carry: the box's stream (padded
  // objects, followed across reads); without: one write of whole objects.
  void dump(const char* direction, const uint8_t* data, size_t n, size_t* carry = nullptr);
  // Entries of ObjectLog, kept together; stamped ones get the time prefix.
  void write(const LogEntries& entries);
  // Milliseconds since start, the count that entries carry themselves.
  static uint64_t nowMs();

 private:
  void prefix();
  mutable std::mutex mu_;
  FILE* file_ = nullptr;
  bool timePrefix_ = true;
};

}  // namespace qzusb
