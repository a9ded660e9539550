// Test helpers without GoogleTest, shared by the suites and the benchmarks:
// a temporary directory removed with its contents, file reading, and where
// the build tree's libraries are.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "platform/library.h"

namespace testenv {

// The temporary folders of this process that still exist. A test that ends
// its process with std::exit (a death test) never runs the destructors of
// its fixture; the folders are then removed when the process ends. A child
// made with fork() that exits leaves its parent's folders alone.
class LiveDirs {
 public:
  static LiveDirs& instance() {
    static LiveDirs dirs;
    return dirs;
  }
  void add(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.insert(dir);
  }
  void remove(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.erase(dir);
  }

 private:
  LiveDirs() : owner_(::getpid()) {}
  ~LiveDirs() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }
  std::mutex mutex_;
  std::set<std::filesystem::path> dirs_;
  const pid_t owner_;
};

// A directory removed with its contents when the object goes away (or, at
// the latest, when the process ends).
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    std::mt19937_64 rng(seed() ^ static_cast<uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("quarvo-test-" + std::to_string(rng()));
      if (std::filesystem::create_directory(path_)) break;
    }
    LiveDirs::instance().add(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    LiveDirs::instance().remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build tree: $QUARVO_BUILD_DIR, else the folder above the test
// program's own bin/ folder.
inline std::string buildDir() {
  const char* dir = std::getenv("QUARVO_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  std::filesystem::path self = plat::modulePath(reinterpret_cast<const void*>(&buildDir));
  return self.parent_path().parent_path().string();
}

inline std::string libraryPath(const std::string& fileName) { return buildDir() + "/lib/" + fileName; }

}  // namespace testenv
