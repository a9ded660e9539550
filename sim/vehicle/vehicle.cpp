/*
 * Attaches the CAN units of a scenario to their buses and takes them off again, last attached
 * first; a null bus from the lookup skips its unit.
 */
#include "vehicle/vehicle.h"

namespace boxsim::vehicle {

Vehicle::Vehicle(const Scenario& scenario, const BusLookup& busFor) {
  for (const auto& spec : scenario.ecus)
    if (auto bus = busFor(spec.bus)) ecus_.push_back(std::make_unique<Ecu>(spec, std::move(bus)));
}

Vehicle::~Vehicle() {
  while (!ecus_.empty()) ecus_.pop_back();  // each leaves its bus
}

Ecu* Vehicle::ecu(const std::string& name) {
  for (auto& e : ecus_)
    if (e->spec().name == name) return e.get();
  return nullptr;
}

}  // namespace boxsim::vehicle
