// The simulator in one object, for tests, the demo and the boxsim program:
//
//   boxsim::Simulator sim(config);
//   uint16_t port = sim.startTcp("127.0.0.1", 0);
//   sim.faults().dropAnswers(3);
//   sim.stop();
//
// One vehicle (the CAN buses and low-speed lines with their control units)
// and the box that serves it over TCP. Further boxes (the program's USB and
// serial boxes) attach() to the same vehicle: their channels reach the same
// buses and units. Every start* returns 0 on failure with *error set. stop()
// (also run by the destructor) ends every transport within bounded waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "boxsim/box.h"
#include "boxsim/config.h"
#include "boxsim/discovery.h"
#include "boxsim/faults.h"
#include "boxsim/tcp_server.h"

namespace boxsim {

namespace can {
class CanFirmware;
}
namespace line {
class LineVehicle;
}
namespace vehicle {
struct Scenario;
}

class Simulator {
 public:
  explicit Simulator(BoxConfig config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  uint16_t startTcp(const std::string& address, uint16_t port, std::string* error = nullptr);
  uint16_t tcpPort() const;
  // Discovery answers on udpPort (1602 for real use; 0 = a free port in
  // tests). Needs startTcp first (the answer names the Tk port). The
  // advertised address is the TCP address, or 127.0.0.1 for 0.0.0.0.
  uint16_t startDiscovery(uint16_t udpPort = kDiscoveryPort, std::string* error = nullptr);
  DiscoveryResponder* discovery() { return discovery_.get(); }

  void disconnectAll();  // a dropped link; the simulator keeps serving
  // Gives another box this vehicle: its started channels get the same
  // protocol engines on the same buses. The box must be destroyed, or
  // detach() called, before the simulator goes.
  void attach(Box& other);
  void detach(Box& other);
  // The factory every attached box uses (also the TCP box's).
  EngineFactory engineFactory();
  void stop();

  // Replaces the whole vehicle (every bus's rate and units, CAN and lines)
  // with a scenario. The load functions return false with *error naming
  // the line (and the file) when it does not parse; the vehicle stays.
  void setScenario(const vehicle::Scenario& scenario);
  bool loadScenario(const std::string& text, std::string* error);
  bool loadScenarioFile(const std::string& path, std::string* error);

  Box& box() { return box_; }
  Faults& faults() { return box_.faults(); }
  // The CAN buses, the CAN firmware's switches and the simulated vehicle.
  can::CanFirmware& can() { return *can_; }
  // The K-line, J1850 and SCI lines with their control units.
  line::LineVehicle& lines() { return *lines_; }

 private:
  Box box_;
  std::string tcpAddress_;
  std::unique_ptr<TcpServer> tcp_;
  std::unique_ptr<DiscoveryResponder> discovery_;
  std::unique_ptr<can::CanFirmware> can_;
  std::unique_ptr<line::LineVehicle> lines_;
};

}  // namespace boxsim
