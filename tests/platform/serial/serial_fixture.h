// Shared pieces of the serial tests: a temporary comports folder and a box
// sink that records what the PC did.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_line.h"

namespace serial_test {

namespace fs = std::filesystem;

// A fresh folder per test, used as $QUARVO_COMPORTS_DIR.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarvo-serial-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    fs::create_directories(path_ / "comports");
    ::setenv("QUARVO_COMPORTS_DIR", (path_ / "comports").c_str(), 1);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path comports() const { return path_ / "comports"; }
  void link(const std::string& com, const std::string& target) const {
    fs::create_symlink(target, comports() / com);
  }

 private:
  fs::path path_;
};

// Records everything the box end saw, as text lines for ordering checks.
class RecordingSink : public boxsim::SerialSink {
 public:
  void onConnect() override { add("connect"); }
  void onDisconnect() override { add("disconnect"); }
  void onBytes(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_.insert(bytes_.end(), data, data + n);
    cv_.notify_all();
  }
  void onLines(bool dtr, bool rts) override {
    add(std::string("lines dtr=") + (dtr ? "1" : "0") + " rts=" + (rts ? "1" : "0"));
  }
  void onSettings(const plat::serial::LineSettings& line) override {
    add("baud " + std::to_string(line.baud) + " bits " + std::to_string(line.dataBits));
  }
  void onBreak(bool on) override { add(on ? "break on" : "break off"); }

  // Waits until at least n bytes came (or 3 s passed); returns them all.
  std::vector<uint8_t> waitBytes(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [&] { return bytes_.size() >= n; });
    return bytes_;
  }
  // Waits until the record holds `what` (or 3 s passed).
  bool waitFor(const std::string& what) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] {
      for (const auto& e : events_) {
        if (e == what) return true;
      }
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  std::vector<std::string> events_;
};

inline double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace serial_test
