// The simulated vehicle: the control units of a scenario, each attached to
// its bus. Destroying the vehicle takes the units off their buses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can/can_bus.h"
#include "vehicle/ecu.h"
#include "vehicle/scenario.h"

namespace boxsim::vehicle {

class Vehicle {
 public:
  using BusLookup = std::function<std::shared_ptr<can::CanBus>(const std::string& name)>;
  // Units whose bus the lookup does not know are left out.
  Vehicle(const Scenario& scenario, const BusLookup& busFor);
  ~Vehicle();

  size_t size() const { return ecus_.size(); }
  Ecu* ecu(const std::string& name);  // nullptr when absent

 private:
  std::vector<std::unique_ptr<Ecu>> ecus_;
};

}  // namespace boxsim::vehicle
