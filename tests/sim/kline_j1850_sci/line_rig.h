// A box with the vehicle's low-speed lines behind it, driven with raw
// command frames; collects what the box sends and cuts it into frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/frame.h"
#include "kline/line_vehicle.h"
#include "sim/sim_test_util.h"

namespace linetest {

using simtest::Bytes;
using simtest::cat;
using simtest::u32;
using Clock = std::chrono::steady_clock;

struct Received {
  uint8_t status = 0;
  uint32_t stamp = 0;
  uint32_t second = 0;
  Bytes data;
};

class LineRig {
 public:
  explicit LineRig(boxsim::line::LineVehicleConfig config = boxsim::line::LineVehicleConfig::defaults(),
                   boxsim::BoxConfig box = {})
      : vehicle(std::move(config)), box_(std::move(box)) {
    box_.setSink([this](std::span<const uint8_t> d) {
      std::lock_guard l(mu_);
      rx_.feed(d.data(), d.size());
      while (auto f = rx_.next()) frames_.push_back(std::move(*f));
      cv_.notify_all();
    });
    box_.setEngineFactory(vehicle.engineFactory());
  }
  ~LineRig() { box_.setSink(nullptr); }

  boxsim::Box& box() { return box_; }

  // Sends a command and returns the payload of its answer (same handle and
  // code), waiting up to 1 s.
  Bytes command(uint8_t handle, uint8_t code, const Bytes& payload = {}) {
    const Bytes f = boxsim::encodeFrame(handle, code, payload);
    box_.receive(f.data(), f.size());
    auto a = waitFrame([&](const boxsim::Frame& fr) { return fr.handle == handle && fr.code == code; },
                       1000);
    EXPECT_TRUE(a.has_value()) << "no answer to code " << int(code);
    return a ? a->payload : Bytes{};
  }

  void start(uint8_t handle, uint32_t flags = 0) {
    ASSERT_EQ(command(0, 0x19, simtest::startPayload(handle, flags)), Bytes{1});
  }
  void setConfig(uint8_t handle, std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    Bytes p;
    for (auto [id, v] : pairs) p = cat({p, u32(id), u32(v)});
    ASSERT_EQ(command(handle, 0x08, p), Bytes{1});
  }
  // A pass filter that lets every message through (mask 00).
  void passAll(uint8_t handle) {
    ASSERT_EQ(command(handle, 0x1C, {0, 0x00}), Bytes{1});
    ASSERT_EQ(command(handle, 0x1D, {0, 0x00}), Bytes{1});
    ASSERT_EQ(command(handle, 0x17, {0, 1}), Bytes{1});
  }
  void transmit(uint8_t handle, uint8_t flags, const Bytes& msg) {
    ASSERT_EQ(command(handle, 0x04, cat({{flags}, msg})), Bytes{1});
  }

  // Polls `code` every 20 ms until its first byte is not 2 (running).
  Bytes pollUntilDone(uint8_t handle, uint8_t code, uint32_t timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes a;
    do {
      a = command(handle, code);
      if (a.empty() || a[0] != 2) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return a;
  }

  // The next frame that matches, taken out of what arrived (earlier frames
  // that do not match stay), waiting up to timeoutMs.
  std::optional<boxsim::Frame> waitFrame(const std::function<bool(const boxsim::Frame&)>& match,
                                         uint32_t timeoutMs) {
    std::unique_lock l(mu_);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (match(*it)) {
          boxsim::Frame f = std::move(*it);
          frames_.erase(it);
          return f;
        }
      }
      if (cv_.wait_until(l, end) == std::cv_status::timeout) {
        for (auto it = frames_.begin(); it != frames_.end(); ++it) {
          if (match(*it)) {
            boxsim::Frame f = std::move(*it);
            frames_.erase(it);
            return f;
          }
        }
        return std::nullopt;
      }
    }
  }

  // The next vehicle message (type 0x05) of the handle with the status.
  std::optional<Received> message(uint8_t handle, uint8_t status, uint32_t timeoutMs = 1000) {
    auto f = waitFrame(
        [&](const boxsim::Frame& fr) {
          return fr.handle == handle && fr.code == 0x05 && fr.payload.size() >= 9 &&
                 fr.payload[0] == status;
        },
        timeoutMs);
    if (!f) return std::nullopt;
    Received r;
    const auto& p = f->payload;
    r.status = p[0];
    r.stamp = p[1] | p[2] << 8 | p[3] << 16 | uint32_t(p[4]) << 24;
    r.second = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
    r.data.assign(p.begin() + 9, p.end());
    return r;
  }

  boxsim::line::LineVehicle vehicle;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  boxsim::FrameReceiver rx_;
  std::deque<boxsim::Frame> frames_;
  boxsim::Box box_;
};

inline long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace linetest
