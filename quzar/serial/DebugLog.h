// The library's debug log: "DebugLog.txt" in the library's folder, written
// only when that file already exists (a user creates it to ask for a log).
// Opened anew (emptied) at every open request, closed at the close.
//
// Thread-safe; write() is cheap when the log is off or suspended (the
// bootstrap download suspends it: its port traffic is not logged).
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "LinePort.h"

namespace quzarserial {

class DebugLog final : public Log {
 public:
  ~DebugLog() override { close(); }

  // Opens <folder>/DebugLog.txt for writing when it exists; true when open.
  bool openIn(const std::string& folder);
  void close();
  void suspend(bool on) { suspended_.store(on, std::memory_order_relaxed); }
  void flush();

  bool on() const override { return open_.load(std::memory_order_relaxed) && !suspended_.load(std::memory_order_relaxed); }
  bool isOpen() const { return open_.load(std::memory_order_relaxed); }
  void write(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::atomic<bool> open_{false};
  std::atomic<bool> suspended_{false};
};

}  // namespace quzarserial
