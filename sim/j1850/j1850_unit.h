// A control unit on a J1850 bus. It answers OBD requests to the functional
// OBD address (VPW 68 6A F1 ..., PWM 61 6A F1 ...) and frames physically
// addressed to it, after its response time, with the headers real units use
// (VPW 48 6B <addr>, PWM 41 6B <addr>) and the CRC. Runs on the line thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "j1850/j1850_wire.h"
#include "kline/line_bus.h"
#include "kline/obd_answers.h"

namespace boxsim::j1850 {

struct UnitConfig {
  std::string name = "PCM";
  uint8_t address = 0x10;
  uint32_t responseMs = 10;  // end of the request to the answer
  double bitRate = 0;        // 0: the bus's nominal rate (VPW 10400, PWM 41600)
  line::ObdProfile obd;
  bool silent = false;   // fault: never answers
  uint32_t lateMs = 0;   // fault: answers this much later
};

class Unit : public line::LineNode {
 public:
  Unit(UnitConfig config, Bus bus, std::shared_ptr<line::LineBus> line);
  ~Unit() override;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void onTransmission(const line::Transmission& t) override;

 private:
  double rate() const;  // its own bit rate
  const UnitConfig config_;
  const Bus bus_;
  std::shared_ptr<line::LineBus> line_;
};

}  // namespace boxsim::j1850
