// A node on a simulated CAN bus that records every frame it sees, so a test
// can tell what the library put on the bus. Waits are time-outs, never
// pauses: they end as soon as the frame is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "can/can_bus.h"

namespace testenv {

class CanListener : public boxsim::can::CanNode {
 public:
  explicit CanListener(std::shared_ptr<boxsim::can::CanBus> bus) : bus_(std::move(bus)) {
    bus_->attach(this);
  }
  ~CanListener() override { bus_->detach(this); }
  CanListener(const CanListener&) = delete;
  CanListener& operator=(const CanListener&) = delete;

  void onCanFrame(const boxsim::can::CanFrame& frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(frame);
  }

  // How many frames of this identifier were seen, and the last of them.
  uint32_t count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t n = 0;
    for (const auto& f : frames_) n += f.id == id ? 1 : 0;
    return n;
  }
  std::optional<boxsim::can::CanFrame> last(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
      if (it->id == id) return *it;
    return std::nullopt;
  }

  // Waits until at least n frames of this identifier were seen.
  bool awaitCount(uint32_t id, uint32_t n, uint32_t windowMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    while (count(id) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The first frame of this identifier, waiting for it if need be.
  std::optional<boxsim::can::CanFrame> await(uint32_t id, uint32_t windowMs = 3000) {
    if (!awaitCount(id, 1, windowMs)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : frames_)
      if (f.id == id) return f;
    return std::nullopt;
  }

 private:
  std::shared_ptr<boxsim::can::CanBus> bus_;
  std::mutex mu_;
  std::vector<boxsim::can::CanFrame> frames_;
};

}  // namespace testenv
