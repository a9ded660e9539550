/*
 * Writes printf-style entries to a log file that several threads may share. The atomic flags let
 * write() leave early without the lock, while the mutex guards the file pointer itself.
 */
#include "DebugLog.h"

#include <cstdarg>

namespace quzarserial {

bool DebugLog::openIn(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  const std::string path = folder + "DebugLog.txt";
  // Only an existing file is written: no log unless someone asked for one.
  if (std::FILE* probe = std::fopen(path.c_str(), "r")) {
    std::fclose(probe);
    file_ = std::fopen(path.c_str(), "w");
  }
  open_.store(file_ != nullptr, std::memory_order_relaxed);
  // A suspension does not outlast a new openIn().
  suspended_.store(false, std::memory_order_relaxed);
  return file_ != nullptr;
}

void DebugLog::close() {
  std::lock_guard<std::mutex> lock(mu_);
  open_.store(false, std::memory_order_relaxed);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void DebugLog::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fflush(file_);
}

void DebugLog::write(const char* fmt, ...) {
  if (!on()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // close() may have run between the check of on() and the lock, so the pointer is tested again.
  if (file_ == nullptr) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(file_, fmt, args);
  va_end(args);
}

}  // namespace quzarserial
