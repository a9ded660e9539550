// One open J2534 device on the in-process box simulator, for the channel
// benchmarks: a registry hive of its own under /tmp, the simulator on a
// loopback TCP port, passthru32.so loaded by path (as applications load it)
// with linknet.so as its data link layer, and PassThruOpen done.
//
// The constructor aborts the program with a message on stderr when any step
// fails (a benchmark without its device measures nothing). The destructor
// closes the device, unloads the library, stops the simulator and removes
// the folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "j2534.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace benchch {

struct PassThru {
  decltype(&PassThruOpen) open = nullptr;
  decltype(&PassThruClose) close = nullptr;
  decltype(&PassThruConnect) connect = nullptr;
  decltype(&PassThruDisconnect) disconnect = nullptr;
  decltype(&PassThruReadMsgs) readMsgs = nullptr;
  decltype(&PassThruWriteMsgs) writeMsgs = nullptr;
  decltype(&PassThruStartMsgFilter) startMsgFilter = nullptr;
  decltype(&PassThruIoctl) ioctl = nullptr;
  decltype(&PassThruGetLastError) getLastError = nullptr;

  std::string lastError() const {
    char text[80] = "";
    getLastError(text);
    return text;
  }
};

class SimSession {
 public:
  SimSession() {
    std::random_device seed;
    do {
      dir_ = std::filesystem::temp_directory_path() / ("bench-channels-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(dir_));
    ::setenv("QUARVO_REGISTRY_DIR", dir_.c_str(), 1);
    // Fixed pauses (the 3 s after a close) are not what is measured here.
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);

    const uint16_t port = sim_.startTcp("127.0.0.1", 0);
    if (port == 0) die("the simulator did not start");
    const std::string libDir = QUARVO_LIB_DIR;
    auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine,
                                         "Software\\PassThruSupport.04.04\\Bench Simulator");
    device.setString("FunctionLibrary", libDir + "/passthru32.so");
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "DEFAULT");
    parameter.setString("Data Link Layer", libDir + "/linknet.so");
    parameter.setString("IP Address", "127.0.0.1");
    parameter.setDword("Tk Port", port);
    parameter.setString("BC", std::to_string(sim_.box().config().boardNumber));

    // With QUARVO_TRACE set, the library traces too (where frames go).
    if (std::getenv("QUARVO_TRACE") != nullptr) {
      plat::reg::Key::create(plat::reg::Root::LocalMachine,
                             "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver")
          .setDword("Dbg Level", 1);
    }
    lib_ = plat::Library::load(libDir + "/passthru32.so");
    if (!lib_.loaded()) die(("cannot load passthru32.so: " + lib_.error()).c_str());
    resolve(api_.open, "PassThruOpen");
    resolve(api_.close, "PassThruClose");
    resolve(api_.connect, "PassThruConnect");
    resolve(api_.disconnect, "PassThruDisconnect");
    resolve(api_.readMsgs, "PassThruReadMsgs");
    resolve(api_.writeMsgs, "PassThruWriteMsgs");
    resolve(api_.startMsgFilter, "PassThruStartMsgFilter");
    resolve(api_.ioctl, "PassThruIoctl");
    resolve(api_.getLastError, "PassThruGetLastError");
    if (api_.open(nullptr, &device_) != STATUS_NOERROR) {
      die(("PassThruOpen failed: " + api_.lastError()).c_str());
    }
  }

  ~SimSession() {
    api_.close(device_);
    lib_.unload();
    sim_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  const PassThru& api() const { return api_; }
  uint32_t device() const { return device_; }
  boxsim::Simulator& sim() { return sim_; }
  boxsim::can::CanBus& can1() { return *sim_.can().bus("CAN1"); }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "bench_channels: %s\n", what);
    std::exit(2);
  }
  template <class Fn>
  void resolve(Fn& fn, const char* name) {
    fn = lib_.function<Fn>(name);
    if (fn == nullptr) die((std::string("passthru32.so lacks ") + name).c_str());
  }

  std::filesystem::path dir_;
  boxsim::Simulator sim_;
  plat::Library lib_;
  PassThru api_;
  uint32_t device_ = 0;
};

}  // namespace benchch
