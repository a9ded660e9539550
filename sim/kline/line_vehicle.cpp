/*
 * Builds the four simulated lines, puts the configured control units on them and makes the
 * protocol engine that fits a hardware handle. Units and engines are not introduced to each other
 * here; they meet on the shared LineBus. The lines are created once and kept, while setUnits() can
 * replace the units under running engines. unitsMu_ guards the unit lists and the configuration,
 * which makeEngine() also reads.
 */
#include "kline/line_vehicle.h"

#include "j1850/j1850_engine.h"
#include "sci/sci_engine.h"

namespace boxsim::line {

namespace {
// The board that the PC does not poll for initialisation results.
constexpr uint8_t kUnpolledBoard = 44;
}  // namespace

// klineOptions is not taken from the scenario and keeps its default values.
LineVehicleConfig LineVehicleConfig::fromScenario(const vehicle::Scenario& scenario) {
  LineVehicleConfig c;
  c.kline = scenario.kline;
  c.vpw = scenario.vpw;
  c.pwm = scenario.pwm;
  c.sci = scenario.sci;
  return c;
}

LineVehicleConfig LineVehicleConfig::defaults() { return fromScenario(vehicle::defaultScenario()); }

LineVehicle::LineVehicle(LineVehicleConfig config)
    : config_(std::move(config)),
      kline_(std::make_shared<LineBus>("K-line")),
      vpw_(std::make_shared<LineBus>("J1850 VPW")),
      pwm_(std::make_shared<LineBus>("J1850 PWM")),
      sci_(std::make_shared<LineBus>("SCI")) {
  std::lock_guard l(unitsMu_);
  makeUnits();
}

// Appends to the unit lists, so setUnits() has to empty them first.
void LineVehicle::makeUnits() {
  for (const auto& u : config_.kline) klineUnits_.push_back(std::make_unique<kline::Unit>(u, kline_));
  for (const auto& u : config_.vpw)
    vpwUnits_.push_back(std::make_unique<j1850::Unit>(u, j1850::Bus::Vpw, vpw_));
  for (const auto& u : config_.pwm)
    pwmUnits_.push_back(std::make_unique<j1850::Unit>(u, j1850::Bus::Pwm, pwm_));
  for (const auto& u : config_.sci) sciUnits_.push_back(std::make_unique<sci::Unit>(u, sci_));
}

void LineVehicle::setUnits(const LineVehicleConfig& config) {
  std::lock_guard l(unitsMu_);
  // The old units leave their lines first (each detaches in its destructor).
  klineUnits_.clear();
  vpwUnits_.clear();
  pwmUnits_.clear();
  sciUnits_.clear();
  // Saved first because the assignment overwrites the whole configuration.
  const kline::EngineOptions options = config_.klineOptions;
  config_ = config;
  config_.klineOptions = options;
  makeUnits();
}

LineVehicle::~LineVehicle() = default;  // units detach before the lines go

bool LineVehicle::ownsHandle(uint8_t h) {
  return kline::Engine::isKLineHandle(h) || j1850::Engine::isJ1850Handle(h) ||
         sci::Engine::isSciHandle(h);
}

std::unique_ptr<ProtocolEngine> LineVehicle::makeEngine(const ChannelInfo& info, BoxOutput& out,
                                                        uint8_t*) {
  const uint8_t h = info.handle;
  if (kline::Engine::isKLineHandle(h)) {
    kline::EngineOptions o;
    {
      std::lock_guard l(unitsMu_);
      // Copied under the lock; the change for board 44 below then affects this engine alone.
      o = config_.klineOptions;
    }
    if (info.boardNumber == kUnpolledBoard) o.announceInitResult = true;
    return std::make_unique<kline::Engine>(info, out, kline_, o);
  }
  // Handle 2 goes to the PWM bus, any other J1850 handle to VPW.
  if (j1850::Engine::isJ1850Handle(h))
    return std::make_unique<j1850::Engine>(info, out, h == 2 ? pwm_ : vpw_,
                                           j1850::Engine::busOf(h));
  if (sci::Engine::isSciHandle(h)) return std::make_unique<sci::Engine>(info, out, sci_);
  return nullptr;
}

EngineFactory LineVehicle::engineFactory() {
  return [this](const ChannelInfo& info, BoxOutput& out, uint8_t* result) {
    return makeEngine(info, out, result);
  };
}

// With no sender, each attached node receives the break through onTransmission() and none gets
// onSent().
void LineVehicle::vpwBreak(uint32_t durationUs) {
  Transmission t;
  t.symbol = Symbol::Break;
  vpw_->transmit(nullptr, std::move(t), durationUs);
}

// As on VPW, no node is the sender; a LineEngine takes the break at any data rate, as it checks
// the rate of bytes only.
void LineVehicle::sciBreak(uint32_t durationUs) {
  Transmission t;
  t.symbol = Symbol::Break;
  sci_->transmit(nullptr, std::move(t), durationUs);
}

}  // namespace boxsim::line
