// The box's J1850 firmware for one channel: VPW (handle 1) or PWM
// (handle 2). Transmit with the CRC added on the wire, received frames
// without it; VPW breaks as a status 0x40 record; on PWM the node address
// (NODE_ADDRESS) and the functional message lookup table (0x11 clear,
// 0x12 add, 0x13 delete) decide which frames the box receives and answers
// with an in-frame response: frames physically addressed to the node, and
// functional frames whose target is in the table.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "j1850/j1850_wire.h"
#include "kline/line_engine.h"

namespace boxsim::j1850 {

class Engine : public line::LineEngine {
 public:
  Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus, Bus kind);
  ~Engine() override;

  static bool isJ1850Handle(uint8_t h) { return h == 1 || h == 2; }
  static Bus busOf(uint8_t handle) { return handle == 2 ? Bus::Pwm : Bus::Vpw; }

  uint64_t inFrameResponses() const;  // IFRs given on PWM

 protected:
  std::optional<line::Transmission> wireForm(std::span<const uint8_t> msg, uint8_t flags) override;
  uint32_t durationUs(const line::Transmission& t) override;
  void receive(const line::Transmission& t) override;
  Outcome familyCommand(const Frame& f, ChannelState& state) override;
  std::vector<uint8_t> pcForm(const line::Transmission& t) override;
  uint8_t checkParam(uint32_t id, uint32_t value) const override;

 private:
  bool addressedToUs(std::span<const uint8_t> frame) const;
  bool pinsOk(uint32_t value) const;  // J1962_PINS
  const Bus kind_;
  std::set<uint8_t> functionalTable_;
  uint64_t ifrs_ = 0;
};

}  // namespace boxsim::j1850
