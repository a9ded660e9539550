// A control unit on the SCI line, answering the channel it belongs to
// (SCI_A_ENGINE 7 ... SCI_B_TRANS 10). It takes a request of OBD service
// and PID bytes and answers, after its response time, with the positive
// answer and a sum checksum; in half-duplex mode (SCI_MODE set) it first
// echoes the request bytes, as SCI units do byte by byte. It counts the
// requests that asked for the programming voltage. It answers at the rate
// the request came at. Runs on the line thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kline/line_bus.h"
#include "kline/obd_answers.h"

namespace boxsim::sci {

struct UnitConfig {
  std::string name = "SCI-ENGINE";
  uint8_t channel = 7;     // the hardware handle whose requests it answers
  uint32_t responseMs = 10;
  line::ObdProfile obd;
  bool silent = false;   // fault: never answers
  uint32_t lateMs = 0;   // fault: answers this much later
};

class Unit : public line::LineNode {
 public:
  Unit(UnitConfig config, std::shared_ptr<line::LineBus> line);
  ~Unit() override;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void onTransmission(const line::Transmission& t) override;
  uint32_t voltageRequests() const { return voltageRequests_; }
  uint32_t halfDuplexRequests() const { return halfDuplex_; }

 private:
  const UnitConfig config_;
  std::shared_ptr<line::LineBus> line_;
  std::atomic<uint32_t> voltageRequests_{0};
  std::atomic<uint32_t> halfDuplex_{0};
};

}  // namespace boxsim::sci
