#include "DebugLog.h"

#include <cstdio>
#include <filesystem>

#include "platform/time.h"
#include "quzar/Object.h"

namespace qzusb {

bool DebugLog::open(const std::string& home, const std::string& modeProbe, const std::string& modeCreate,
                    bool timePrefix) {
  close();
  const std::string path = home + "DebugLog.txt";
  FILE* probe = std::fopen(path.c_str(), modeProbe.c_str());
  if (probe == nullptr) return false;
  std::fclose(probe);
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
}

void DebugLog::dump(const char* direction, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  prefix();
  std::fprintf(file_, "%s Len %d\n", direction, static_cast<int>(n));
  const int indent = static_cast<int>(std::char_traits<char>::length(direction));
  for (size_t at = 0; at < n;) {
    const size_t len = data[at] == 0 ? n - at : std::min<size_t>(data[at], n - at);
    if (data[at] > 3 && at + 2 < n)
      std::fprintf(file_, "%*s %s %s%s\n", indent, "", qz::groupName(data[at + 1]),
                   qz::objectName(data[at + 1], data[at + 2]), at + data[at] > n ? " <<" : "");
    for (size_t i = 0; i < len; ++i) {
      if (i % 16 == 0) std::fprintf(file_, i == 0 ? "%*s" : "\n%*s", indent, "");
      std::fprintf(file_, " %02X", data[at + i]);
    }
    std::fputc('\n', file_);
    at += len;
  }
}

}  // namespace qzusb
