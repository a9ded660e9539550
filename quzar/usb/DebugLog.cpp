/*
 * Guards one FILE pointer with a mutex: each writer locks, leaves when the pointer is null, then
 * prints and flushes before the lock is released, so the output of two threads does not
 * interleave.
 */
#include "DebugLog.h"

#include <cstdio>
#include <filesystem>

#include "platform/time.h"

namespace qzusb {

bool DebugLog::open(const std::string& home, const std::string& modeProbe, const std::string& modeCreate,
                    bool timePrefix) {
  // Must come before the lock below: close() takes the same mutex, which is not recursive.
  close();
  const std::string path = home + "DebugLog.txt";
  FILE* probe = std::fopen(path.c_str(), modeProbe.c_str());
  if (probe == nullptr) return false;
  std::fclose(probe);
  // Errors are ignored because a missing backup is normal. The old backup goes first, then the
  // rename frees the path for the new file.
  std::error_code ignored;
  std::filesystem::remove(home + "backup.log", ignored);
  std::filesystem::rename(path, home + "backup.log", ignored);
  std::lock_guard<std::mutex> lock(mu_);
  file_ = std::fopen(path.c_str(), modeCreate.c_str());
  timePrefix_ = timePrefix;
  return file_ != nullptr;
}

void DebugLog::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
}

bool DebugLog::isOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_ != nullptr;
}

// Takes no lock and does not test file_; the caller must hold mu_ with a file open. 1234 ms prints
// as "00000001234 ".
void DebugLog::prefix() {
  if (timePrefix_) std::fprintf(file_, "%011llu ", static_cast<unsigned long long>(plat::tickUs() / 1000));
}

void DebugLog::line(const char* format, ...) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  prefix();
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
  std::fflush(file_);
}

void DebugLog::dump(const char* direction, const uint8_t* data, size_t n, size_t* carry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  prefix();
  std::fputs(formatTransfer(direction, data, n, carry != nullptr, carry).c_str(), file_);
  std::fflush(file_);
}

void DebugLog::write(const LogEntries& entries) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  for (const auto& e : entries) {
    if (e.stamped) prefix();
    std::fputs(e.text.c_str(), file_);
  }
  std::fflush(file_);
}

uint64_t DebugLog::nowMs() { return plat::tickUs() / 1000; }

}  // namespace qzusb
