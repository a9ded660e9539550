/*
 * Builds the three simulated buses, puts the vehicle of a scenario on them and makes a channel for
 * each CAN-family handle. A raw and an ISO 15765 handle share each bus, so both see the same
 * traffic. Buses and fault switches are shared with the channels, while the vehicle is replaced as
 * a whole under vehicleMu_.
 */
#include "can/can_firmware.h"

#include <array>

namespace boxsim::can {

namespace {

struct HandleEntry {
  uint8_t handle;
  ChannelKind kind;
  const char* bus;
};
constexpr std::array<HandleEntry, 6> kHandles{{
    {5, ChannelKind::RawCan, "CAN1"},
    {6, ChannelKind::Iso15765, "CAN1"},
    {31, ChannelKind::RawCan, "CAN2"},
    {28, ChannelKind::Iso15765, "CAN2"},
    {11, ChannelKind::RawCan, "SWCAN"},
    {12, ChannelKind::Iso15765, "SWCAN"},
}};

}  // namespace

CanFirmware::CanFirmware(std::function<uint8_t()> boardNumber)
    : boardNumber_(std::move(boardNumber)),
      can1_(std::make_shared<CanBus>("CAN1", 500000)),
      can2_(std::make_shared<CanBus>("CAN2", 500000)),
      swcan_(std::make_shared<CanBus>("SWCAN", 33333)),
      faults_(std::make_shared<CanFaults>()) {
  // Comes after the buses exist, since the scenario sets their bit rates and the vehicle looks
  // them up by name.
  setScenario(vehicle::defaultScenario());
}

CanFirmware::~CanFirmware() {
  std::lock_guard l(vehicleMu_);
  vehicle_.reset();
}

bool CanFirmware::handlesProtocol(uint8_t handle) {
  for (const auto& h : kHandles)
    if (h.handle == handle) return true;
  return false;
}

std::unique_ptr<ProtocolEngine> CanFirmware::makeEngine(const ChannelInfo& info, BoxOutput& out,
                                                        uint8_t*) {
  for (const auto& h : kHandles) {
    if (h.handle != info.handle) continue;
    // The board of the box asking; engines made outside a box ask the callback.
    const uint8_t board = info.boardNumber != 0 ? info.boardNumber : boardNumber_ ? boardNumber_() : 42;
    // With neither a board number nor a callback the board is 42, which gives the plain layout.
    const IdLayout layout = layoutForBoard(board);
    return std::make_unique<CanChannel>(info, h.kind, bus(h.bus), out, layout, faults_);
  }
  return nullptr;
}

std::shared_ptr<CanBus> CanFirmware::bus(const std::string& name) const {
  if (name == "CAN1") return can1_;
  if (name == "CAN2") return can2_;
  if (name == "SWCAN") return swcan_;
  return nullptr;
}

bool CanFirmware::loadScenario(const std::string& text, std::string* error) {
  vehicle::Scenario sc;
  // Parsed into a local scenario, so a failure leaves vehicle and buses as they were.
  if (!vehicle::parseScenario(text, &sc, error)) return false;
  setScenario(sc);
  return true;
}

void CanFirmware::setScenario(const vehicle::Scenario& scenario) {
  std::lock_guard l(vehicleMu_);
  vehicle_.reset();  // the old units leave their buses first
  for (const auto& b : scenario.buses) {
    // Buses with an unknown name are skipped.
    if (auto bus = this->bus(b.name)) {
      bus->setBitRate(b.bitRate);
      bus->injectErrorFrames(b.errorFrames);
    }
  }
  vehicle_ = std::make_unique<vehicle::Vehicle>(scenario, [this](const std::string& n) { return bus(n); });
}

vehicle::Vehicle& CanFirmware::vehicle() {
  std::lock_guard l(vehicleMu_);
  // The lock ends with this call, so the reference holds only until the next scenario replaces the
  // vehicle.
  return *vehicle_;
}

}  // namespace boxsim::can
