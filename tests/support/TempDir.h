// Test helpers without GoogleTest, shared by the suites and the benchmarks:
// a temporary directory removed with its contents, file reading, and where
// the build tree's libraries are.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/library.h"

namespace testenv {

// A directory removed with its contents when the object goes away.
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
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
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
