// CPU time of this process's threads by name, from /proc/self/task/*/comm
// and schedstat (nanoseconds on a CPU). The library's own threads are named
// "qv-..." (the receive thread, the link readers), so their time can be told
// from the application's and the in-process simulator's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace benchcpu {

// Nanoseconds on a CPU so far of every thread whose name starts with prefix.
inline std::map<std::string, uint64_t> threadsNamed(const std::string& prefix) {
  std::map<std::string, uint64_t> result;  // by thread id
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name.rfind(prefix, 0) != 0) continue;
    uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    result[task.path().filename().string()] = ns;
  }
  return result;
}

// CPU nanoseconds the threads of `before` spent since (threads that ended
// meanwhile count with what they had; new ones with all they have).
inline uint64_t spentSince(const std::map<std::string, uint64_t>& before, const std::string& prefix) {
  uint64_t total = 0;
  for (const auto& [tid, ns] : threadsNamed(prefix)) {
    auto b = before.find(tid);
    total += ns - (b != before.end() && b->second <= ns ? b->second : 0);
  }
  return total;
}

}  // namespace benchcpu
