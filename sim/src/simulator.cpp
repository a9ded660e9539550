/*
 * Ties a box to a simulated vehicle with a CAN side and a serial-line side, and puts that box on
 * the network. The engine factory picks the side for each channel by its handle, and a scenario is
 * passed to both sides. Discovery announces the TCP server's port and asks it whether a PC is
 * connected, so it starts after the server and ends before it.
 */
#include "boxsim/simulator.h"

#include "can/can_firmware.h"
#include "kline/line_vehicle.h"
#include "vehicle/scenario.h"

namespace boxsim {

Simulator::Simulator(BoxConfig config)
    : box_(std::move(config)),
      can_(std::make_unique<can::CanFirmware>([this] { return box_.config().boardNumber; })),
      lines_(std::make_unique<line::LineVehicle>()) {
  box_.setEngineFactory(engineFactory());
}

EngineFactory Simulator::engineFactory() {
  // The lambda keeps a bare this, so an attached box must not use the factory once the simulator
  // is gone.
  return [this](const ChannelInfo& info, BoxOutput& out, uint8_t* result) {
    if (line::LineVehicle::ownsHandle(info.handle)) return lines_->makeEngine(info, out, result);
    return can_->makeEngine(info, out, result);
  };
}

void Simulator::setScenario(const vehicle::Scenario& scenario) {
  can_->setScenario(scenario);
  lines_->setUnits(line::LineVehicleConfig::fromScenario(scenario));
}

bool Simulator::loadScenario(const std::string& text, std::string* error) {
  // Parsed into a local first: a text that fails leaves the current scenario in place.
  vehicle::Scenario sc;
  if (!vehicle::parseScenario(text, &sc, error)) return false;
  setScenario(sc);
  return true;
}

bool Simulator::loadScenarioFile(const std::string& path, std::string* error) {
  vehicle::Scenario sc;
  if (!vehicle::loadScenarioFile(path, &sc, error)) return false;
  setScenario(sc);
  return true;
}

void Simulator::attach(Box& other) { other.setEngineFactory(engineFactory()); }

void Simulator::detach(Box& other) { other.setEngineFactory(nullptr); }

Simulator::~Simulator() {
  stop();
  box_.setEngineFactory(nullptr);
}

uint16_t Simulator::startTcp(const std::string& address, uint16_t port, std::string* error) {
  if (tcp_) {
    if (error) *error = "TCP already started";
    return 0;
  }
  auto server = std::make_unique<TcpServer>(box_);
  const uint16_t bound = server->start(address, port, error);
  // The server is stored only after it is bound, so a failed start can be tried again.
  if (bound == 0) return 0;
  tcpAddress_ = address;
  tcp_ = std::move(server);
  return bound;
}

uint16_t Simulator::tcpPort() const { return tcp_ ? tcp_->port() : 0; }

uint16_t Simulator::startDiscovery(uint16_t udpPort, std::string* error) {
  if (!tcp_) {
    if (error) *error = "start TCP first";
    return 0;
  }
  if (discovery_) {
    if (error) *error = "discovery already started";
    return 0;
  }
  const BoxConfig c = box_.config();
  DiscoveryInfo info;
  // A PC cannot connect to the any-address, so loopback is announced in its place.
  info.ip = tcpAddress_ == "0.0.0.0" || tcpAddress_.empty() ? "127.0.0.1" : tcpAddress_;
  info.ipPort = c.ipPort;
  info.tkPort = tcp_->port();
  info.serialNumber = c.serialNumber;
  info.name = c.deviceName;
  auto responder = std::make_unique<DiscoveryResponder>();
  // A bare pointer into tcp_, valid because stop() ends discovery first.
  TcpServer* server = tcp_.get();
  const uint16_t bound = responder->start("0.0.0.0", udpPort, kDiscoveryGroup, std::move(info),
                                          [server] { return server->connected(); }, error);
  if (bound == 0) return 0;
  discovery_ = std::move(responder);
  return bound;
}

void Simulator::disconnectAll() {
  if (tcp_) tcp_->disconnectAll();
}

void Simulator::stop() {
  discovery_.reset();  // uses the TCP server's state
  if (tcp_) tcp_->stop();
  tcp_.reset();
}

}  // namespace boxsim
