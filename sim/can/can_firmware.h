// The CAN side of the box: its buses (CAN1, CAN2 for the second controller,
// SWCAN for single-wire CAN), the simulated vehicle on them, and the engine
// factory that gives every started CAN-family handle its firmware channel.
//
//   handle  5 CAN / CAN_PS, raw     CAN1     6 ISO 15765          CAN1
//   handle 31 CAN_CH1 / CAN_PS, raw CAN2    28 ISO 15765 (second) CAN2
//   handle 11 SW_CAN_PS, raw        SWCAN   12 SW_ISO15765_PS     SWCAN
//
// Thread-safe. Channels keep their bus alive, so a channel may outlive this
// object (the box destroys its channels last).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "boxsim/engine.h"
#include "can/can_bus.h"
#include "can/can_channel.h"
#include "vehicle/scenario.h"
#include "vehicle/vehicle.h"

namespace boxsim::can {

class CanFirmware {
 public:
  // boardNumber tells the identifier layout of the frames (read per channel start).
  explicit CanFirmware(std::function<uint8_t()> boardNumber);
  ~CanFirmware();

  // For the box's EngineFactory: the channel of a CAN-family handle, or
  // nullptr (result untouched) for any other handle.
  std::unique_ptr<ProtocolEngine> makeEngine(const ChannelInfo& info, BoxOutput& out, uint8_t* result);
  static bool handlesProtocol(uint8_t handle);

  // CAN1, CAN2, SWCAN; nullptr for another name.
  std::shared_ptr<CanBus> bus(const std::string& name) const;

  // Replaces the vehicle (and sets the buses' bit rates). False with *error
  // (naming the line) when the text does not parse; the vehicle stays.
  bool loadScenario(const std::string& text, std::string* error);
  void setScenario(const vehicle::Scenario& scenario);
  vehicle::Vehicle& vehicle();

  CanFaults& faults() { return *faults_; }

 private:
  std::function<uint8_t()> boardNumber_;
  std::shared_ptr<CanBus> can1_, can2_, swcan_;
  std::shared_ptr<CanFaults> faults_;
  std::mutex vehicleMu_;
  std::unique_ptr<vehicle::Vehicle> vehicle_;
};

}  // namespace boxsim::can
