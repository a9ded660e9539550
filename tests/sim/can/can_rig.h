// A simulator driven with raw command frames, collecting what the box sends,
// and a node that records the frames on a bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "boxsim/codes.h"
#include "boxsim/frame.h"
#include "boxsim/simulator.h"
#include "can/can_bus.h"
#include "can/can_firmware.h"
#include "sim/sim_test_util.h"

namespace cantest {

using simtest::Bytes;
using simtest::cat;
using simtest::u32;
namespace code = boxsim::code;

// A vehicle message as the PC receives it (type 0x05, full form).
struct Msg {
  uint8_t status = 0;
  uint32_t timestamp = 0;
  Bytes data;
};

class Rig {
 public:
  explicit Rig(boxsim::BoxConfig config = {}) : sim(std::move(config)) {
    sim.box().setSink([this](std::span<const uint8_t> d) {
      std::lock_guard l(mu_);
      rx_.feed(d.data(), d.size());
      while (auto f = rx_.next()) frames_.push_back(std::move(*f));
      cv_.notify_all();
    });
  }
  ~Rig() { sim.box().setSink(nullptr); }

  // Sends a command and returns the payload of its answer (same handle and
  // code); {0xEE, 0xEE} when none came.
  Bytes command(uint8_t handle, uint8_t c, const Bytes& payload = {}) {
    const Bytes f = boxsim::encodeFrame(handle, c, payload);
    size_t before;
    {
      std::lock_guard l(mu_);
      before = frames_.size();
    }
    sim.box().receive(f.data(), f.size());
    std::lock_guard l(mu_);
    for (size_t i = before; i < frames_.size(); ++i)
      if (frames_[i].handle == handle && frames_[i].code == c) return frames_[i].payload;
    return {0xEE, 0xEE};
  }
  uint8_t start(uint8_t handle, uint32_t flags = 0) {
    return command(0, code::kStartProtocol, cat({{handle}, u32(flags), {0}}))[0];
  }
  uint8_t setConfig(uint8_t handle, std::initializer_list<std::pair<uint32_t, uint32_t>> pairs) {
    Bytes p;
    for (auto [k, v] : pairs) p = cat({p, u32(k), u32(v)});
    return command(handle, code::kSetConfig, p)[0];
  }

  // Waits until pred holds for the vehicle messages of the handle seen so far
  // (consumed ones excluded); returns them all and consumes them.
  std::vector<Msg> waitMessages(uint8_t handle, const std::function<bool(const std::vector<Msg>&)>& pred,
                                uint32_t timeoutMs = 3000) {
    std::unique_lock l(mu_);
    std::vector<Msg> got;
    cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      got = messagesLocked(handle);
      return pred(got);
    });
    got = messagesLocked(handle);
    consumed_ = frames_.size();
    return got;
  }
  std::vector<Msg> waitCount(uint8_t handle, size_t n, uint32_t timeoutMs = 3000) {
    return waitMessages(handle, [n](const std::vector<Msg>& m) { return m.size() >= n; }, timeoutMs);
  }
  // Messages that arrive within ms (a pause to see that nothing more comes).
  std::vector<Msg> settle(uint8_t handle, uint32_t ms) {
    return waitMessages(handle, [](const std::vector<Msg>&) { return false; }, ms);
  }

  boxsim::can::CanBus& bus(const char* name = "CAN1") { return *sim.can().bus(name); }

  boxsim::Simulator sim;

 private:
  std::vector<Msg> messagesLocked(uint8_t handle) const {
    std::vector<Msg> out;
    for (size_t i = consumed_; i < frames_.size(); ++i) {
      const auto& f = frames_[i];
      if (f.code != boxsim::kVehicleMessageType || f.handle != handle || f.payload.size() < 9) continue;
      Msg m;
      m.status = f.payload[0];
      m.timestamp = f.payload[1] | (f.payload[2] << 8) | (f.payload[3] << 16) | (uint32_t(f.payload[4]) << 24);
      m.data.assign(f.payload.begin() + 9, f.payload.end());
      out.push_back(std::move(m));
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  boxsim::FrameReceiver rx_;
  std::vector<boxsim::Frame> frames_;
  size_t consumed_ = 0;
};

// Records every frame on a bus with the time it passed.
class Spy : public boxsim::can::CanNode {
 public:
  struct Seen {
    boxsim::can::CanFrame frame;
    std::chrono::steady_clock::time_point at;
  };
  explicit Spy(boxsim::can::CanBus& bus) : bus_(bus) { bus_.attach(this); }
  ~Spy() override { bus_.detach(this); }
  void onCanFrame(const boxsim::can::CanFrame& f) override {
    std::lock_guard l(mu_);
    seen_.push_back({f, bus_.busTime()});
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> on(uint32_t id) {
    std::vector<Seen> r;
    for (auto& s : seen())
      if (s.frame.id == id) r.push_back(s);
    return r;
  }

 private:
  boxsim::can::CanBus& bus_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace cantest
