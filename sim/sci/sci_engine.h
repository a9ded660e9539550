// The box's SCI (SAE J2610) firmware for one channel: SCI_A_ENGINE (7),
// SCI_A_TRANS (8), SCI_B_ENGINE (9), SCI_B_TRANS (10); J2610_PS uses 7.
// Bytes go out at the data rate (7812.5 or 62500, 125000 on newer boards)
// with no checksum added; the transmit flags byte (0x04 full duplex when
// SCI_MODE is clear, 0x08 programming voltage after the message) travels
// with the message to the units; a break on the line reaches the PC as a
// status 0x80 record.
#pragma once

#include <cstdint>
#include <memory>

#include "kline/line_engine.h"

namespace boxsim::sci {

inline constexpr uint8_t kFullDuplex = 0x04;  // transmit flags: SCI_MODE clear
inline constexpr uint8_t kTxVoltage = 0x08;   // transmit flags: SCI_TX_VOLTAGE

class Engine : public line::LineEngine {
 public:
  Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus);
  ~Engine() override;

  static bool isSciHandle(uint8_t h) { return h >= 7 && h <= 10; }

 protected:
  std::optional<line::Transmission> wireForm(std::span<const uint8_t> msg, uint8_t flags) override;
  uint32_t durationUs(const line::Transmission& t) override;
  void receive(const line::Transmission& t) override;
  uint8_t checkParam(uint32_t id, uint32_t value) const override;
};

}  // namespace boxsim::sci
