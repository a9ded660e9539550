// The end-to-end fixture: a fresh registry and trace file, passthru32.so
// loaded by path (J2534Test), a simulated box on a loopback TCP port with
// its device key, and helpers for the device, its channels and their
// messages. Each step reports a failure through GoogleTest; call the steps
// inside ASSERT_NO_FATAL_FAILURE where later steps depend on them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/J2534Fixture.h"
#include "support/Messages.h"
#include "support/SimDevice.h"

namespace testenv {

class SimDeviceTest : public J2534Test {
 protected:
  static constexpr uint32_t kReadWindowMs = 3000;  // a time-out, never a pause

  void TearDown() override {
    closeDevice();
    J2534Test::TearDown();
    stopBox();
  }

  // Starts the simulator with config and writes the device key "name".
  void startBox(boxsim::BoxConfig config = {}, const std::string& name = "Relay KV Net") {
    box_.emplace(config, name);
    sim_ = &box_->sim();
    port_ = box_->port();
  }
  // The box goes away (as a box that loses power).
  void stopBox() {
    sim_ = nullptr;
    box_.reset();
  }
  // startBox, then PassThruOpen(NULL).
  void startAndOpen(boxsim::BoxConfig config = {}) {
    startBox(config);
    openDevice();
  }
  void openDevice() { ASSERT_EQ(api_->Open(nullptr, &device_), 0) << api_->lastError(); }
  void closeDevice() {
    if (api_ && device_ != 0) {
      EXPECT_EQ(api_->Close(device_), 0);
    }
    device_ = 0;
  }

  plat::reg::Key& parameter() { return box_->parameter(); }

  uint32_t connect(uint32_t protocol, uint32_t flags = 0, uint32_t baud = 500000) {
    uint32_t channel = 0;
    EXPECT_EQ(api_->Connect(device_, protocol, flags, baud, &channel), 0) << api_->lastError();
    return channel;
  }

  int32_t setConfig(uint32_t channel, uint32_t parameter, uint32_t value) {
    SCONFIG cfg{parameter, value};
    SCONFIG_LIST list{1, &cfg};
    return api_->Ioctl(channel, SET_CONFIG, &list, nullptr);
  }

  int32_t write(uint32_t channel, PASSTHRU_MSG msg, uint32_t timeout = 1000) {
    uint32_t n = 1;
    return api_->WriteMsgs(channel, &msg, &n, timeout);
  }

  // A filter of this type on the CAN identifier (the four leading data bytes).
  int32_t filter(uint32_t channel, uint32_t type, uint32_t protocol, uint32_t mask, uint32_t pattern,
                 uint32_t* id) {
    PASSTHRU_MSG m = msgOf(protocol, 0, idBytes(mask)), p = msgOf(protocol, 0, idBytes(pattern));
    return api_->StartMsgFilter(channel, type, &m, &p, nullptr, id);
  }

  // Reads one message at a time until want holds for one (returned) or the
  // window closes; every message read is kept in seen_.
  std::optional<PASSTHRU_MSG> readUntil(uint32_t channel,
                                        const std::function<bool(const PASSTHRU_MSG&)>& want,
                                        uint32_t windowMs = kReadWindowMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    while (std::chrono::steady_clock::now() < end) {
      PASSTHRU_MSG m{};
      uint32_t n = 1;
      const int32_t rc = api_->ReadMsgs(channel, &m, &n, 50);
      if (n == 1 && rc == STATUS_NOERROR) {
        seen_.push_back(m);
        if (want(m)) return m;
      } else if (rc != int32_t(ERR_BUFFER_EMPTY) && rc != int32_t(ERR_TIMEOUT)) {
        ADD_FAILURE() << "ReadMsgs returned " << rc << ": " << api_->lastError();
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<SimNetBox> box_;
  boxsim::Simulator* sim_ = nullptr;  // the box's simulator while it runs
  uint16_t port_ = 0;
  uint32_t device_ = 0;
  std::vector<PASSTHRU_MSG> seen_;
};

}  // namespace testenv
