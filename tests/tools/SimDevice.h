// A simulated box on a loopback port with the J2534 device key the tools
// find for it, in the test's own registry.
#pragma once

#include <string>

#include "boxsim/simulator.h"
#include "platform/registry.h"
#include "support/TestEnv.h"

namespace testenv {

inline constexpr const char* kDevicesKey = "Software\\PassThruSupport.04.04\\";

// A maker device key (Vendor, Name) for passthru32.so over linknet.so to port.
inline plat::reg::Key writeSimDeviceKey(const std::string& name, uint16_t port) {
  auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine, kDevicesKey + name);
  device.setString("FunctionLibrary", libraryPath("passthru32.so"));
  device.setString("Vendor", "Dravik Quarvo GmbH");
  device.setString("Name", name);
  auto parameter = device.createSub("Parameter");
  parameter.setString("Interface", "DEFAULT");
  parameter.setString("Data Link Layer", libraryPath("linknet.so"));
  parameter.setString("IP Address", "127.0.0.1");
  parameter.setDword("Tk Port", port);
  parameter.setString("BC", "42");
  return parameter;
}

// A free loopback port with nothing listening (taken and let go again).
inline uint16_t closedPort() {
  boxsim::Simulator probe;
  const uint16_t port = probe.startTcp("127.0.0.1", 0);
  probe.stop();
  return port;
}

}  // namespace testenv
