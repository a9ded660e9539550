// One open J2534 device on the in-process box simulator, for programs that
// are not GoogleTest suites (the benchmarks): a registry hive of its own in a
// temporary folder, the simulator on a loopback TCP port (SimNetBox),
// passthru32.so loaded by path as applications load it, and PassThruOpen
// done.
//
// The constructor ends the program with a message on stderr when any step
// fails (a benchmark without its device measures nothing). The destructor
// closes the device, unloads the library, stops the simulator and removes
// the folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "can/can_bus.h"
#include "can/can_firmware.h"
#include "j2534.h"
#include "platform/registry.h"
#include "support/J2534Client.h"
#include "support/SimDevice.h"
#include "support/TempDir.h"

namespace testenv {

class SimSession {
 public:
  explicit SimSession(const char* program = "bench") {
    ::setenv("QUARVO_REGISTRY_DIR", dir_.path().c_str(), 1);
    // Fixed pauses (the 3 s after a close) are not what is measured here.
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);
    try {
      box_.emplace(boxsim::BoxConfig{}, "Bench Simulator");
      // With QUARVO_TRACE set, the library traces too (where frames go).
      if (std::getenv("QUARVO_TRACE") != nullptr) {
        plat::reg::Key::create(plat::reg::Root::LocalMachine,
                               "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver")
            .setDword("Dbg Level", 1);
      }
      api_ = std::make_unique<J2534Client>();
    } catch (const std::exception& e) {
      die(program, e.what());
    }
    if (api_->Open(nullptr, &device_) != STATUS_NOERROR) {
      die(program, ("PassThruOpen failed: " + api_->lastError()).c_str());
    }
  }

  ~SimSession() {
    api_->Close(device_);
    api_.reset();
    box_.reset();
  }

  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  J2534Client& api() { return *api_; }
  uint32_t device() const { return device_; }
  boxsim::Simulator& sim() { return box_->sim(); }
  boxsim::can::CanBus& can1() { return *sim().can().bus("CAN1"); }

 private:
  [[noreturn]] static void die(const char* program, const char* what) {
    std::fprintf(stderr, "%s: %s\n", program, what);
    std::exit(2);
  }

  TempDir dir_;
  std::optional<SimNetBox> box_;
  std::unique_ptr<J2534Client> api_;
  uint32_t device_ = 0;
};

}  // namespace testenv
