// The vehicle's low-speed lines and their control units: one K-line (both
// K-line channels of the box reach it), a J1850 VPW bus, a J1850 PWM bus and
// the SCI line, with the protocol engines the box makes for their handles.
//
//   boxsim::line::LineVehicle vehicle;                 // the default vehicle
//   box.setEngineFactory(vehicle.engineFactory());     // or makeEngine()
//
// The lines live as long as the vehicle or the longest-living engine on
// them, whichever is later; units live with the vehicle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "boxsim/engine.h"
#include "j1850/j1850_unit.h"
#include "kline/kline_engine.h"
#include "kline/kline_unit.h"
#include "kline/line_bus.h"
#include "sci/sci_unit.h"
#include "vehicle/scenario.h"

namespace boxsim::line {

struct LineVehicleConfig {
  std::vector<kline::UnitConfig> kline;
  std::vector<j1850::UnitConfig> vpw;
  std::vector<j1850::UnitConfig> pwm;
  std::vector<sci::UnitConfig> sci;
  kline::EngineOptions klineOptions;

  // The line units of a scenario.
  static LineVehicleConfig fromScenario(const vehicle::Scenario& scenario);
  // Those of the default vehicle (sim/scenarios/default.scn): two K-line
  // units (engine 0x10 answers the initialisations with key bytes 08 08 /
  // E9 8F, transmission 0x18 only answers requests), one VPW and one PWM
  // unit (0x10), an SCI unit on SCI_A_ENGINE and one on SCI_B_ENGINE.
  static LineVehicleConfig defaults();
};

class LineVehicle {
 public:
  explicit LineVehicle(LineVehicleConfig config = LineVehicleConfig::defaults());
  ~LineVehicle();
  LineVehicle(const LineVehicle&) = delete;
  LineVehicle& operator=(const LineVehicle&) = delete;

  // Whether a hardware handle is one of the lines' (K-line 3, 4, 29, 30;
  // J1850 1, 2; SCI 7 to 10).
  static bool ownsHandle(uint8_t handle);
  // The engine for a starting channel of one of those handles; nullptr for
  // any other handle (result untouched). Board 44 gets the initialisation
  // results unasked (it is not polled).
  std::unique_ptr<ProtocolEngine> makeEngine(const ChannelInfo& info, BoxOutput& out, uint8_t* result);
  // A factory with only these engines (tests); the vehicle must outlive it.
  EngineFactory engineFactory();

  std::shared_ptr<LineBus> kLine() const { return kline_; }
  std::shared_ptr<LineBus> vpw() const { return vpw_; }
  std::shared_ptr<LineBus> pwm() const { return pwm_; }
  std::shared_ptr<LineBus> sci() const { return sci_; }
  const std::vector<std::unique_ptr<sci::Unit>>& sciUnits() const { return sciUnits_; }

  // Replaces the units (the lines and running engines stay); the engine
  // options stay as they are.
  void setUnits(const LineVehicleConfig& config);

  // Fault injection: a break on the VPW bus or the SCI line.
  void vpwBreak(uint32_t durationUs = 300);
  void sciBreak(uint32_t durationUs = 2000);

 private:
  void makeUnits();  // from config_, under unitsMu_

  std::mutex unitsMu_;  // the units and config_
  LineVehicleConfig config_;
  std::shared_ptr<LineBus> kline_, vpw_, pwm_, sci_;
  std::vector<std::unique_ptr<kline::Unit>> klineUnits_;
  std::vector<std::unique_ptr<j1850::Unit>> vpwUnits_, pwmUnits_;
  std::vector<std::unique_ptr<sci::Unit>> sciUnits_;
};

}  // namespace boxsim::line
