// A simulated box on a loopback TCP port and the J2534 device key that
// reaches it through linknet.so: what every end-to-end suite and benchmark
// starts from. No GoogleTest here (the benchmarks use it too); the test
// fixture on top of it is SimDeviceTest.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "boxsim/simulator.h"
#include "platform/registry.h"
#include "support/TempDir.h"

namespace testenv {

inline constexpr const char* kDeviceRoot = "Software\\PassThruSupport.04.04\\";

// Writes (in the hive of QUARVO_REGISTRY_DIR) a device key for a box on
// 127.0.0.1:port with this board number; returns its Parameter sub-key for
// further settings.
inline plat::reg::Key writeNetDeviceKey(const std::string& name, uint16_t port, uint8_t board) {
  auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine, kDeviceRoot + name);
  device.setString("FunctionLibrary", "/opt/quarvo/passthru32.so");
  device.setString("Vendor", "Dravik Quarvo GmbH");
  auto parameter = device.createSub("Parameter");
  parameter.setString("Interface", "DEFAULT");
  parameter.setString("Data Link Layer", libraryPath("linknet.so"));
  parameter.setString("IP Address", "127.0.0.1");
  parameter.setDword("Tk Port", port);
  parameter.setString("BC", std::to_string(board));
  return parameter;
}

// The simulator serving on a free loopback port, with its device key
// written. Throws std::runtime_error when the simulator cannot listen.
class SimNetBox {
 public:
  explicit SimNetBox(boxsim::BoxConfig config = {}, const std::string& name = "Relay KV Net")
      : board_(config.boardNumber), sim_(std::make_unique<boxsim::Simulator>(config)) {
    std::string error;
    port_ = sim_->startTcp("127.0.0.1", 0, &error);
    if (port_ == 0) throw std::runtime_error("the simulator did not start: " + error);
    parameter_.emplace(writeNetDeviceKey(name, port_, board_));
  }

  boxsim::Simulator& sim() { return *sim_; }
  uint16_t port() const { return port_; }
  plat::reg::Key& parameter() { return *parameter_; }

 private:
  uint8_t board_;
  std::unique_ptr<boxsim::Simulator> sim_;
  uint16_t port_ = 0;
  std::optional<plat::reg::Key> parameter_;
};

}  // namespace testenv
