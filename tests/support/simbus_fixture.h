// A fresh simulated bus for one test: its own folder, QUARVO_SIMBUS_DIR
// pointing at it, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace testbus {

class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("qsb-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ::setenv("QUARVO_SIMBUS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUARVO_SIMBUS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir() const { return dir_.string(); }

  std::filesystem::path dir_;
};

// Polls cond until it holds or timeoutMs passes.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace testbus
