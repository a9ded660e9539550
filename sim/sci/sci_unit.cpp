/*
 * Listens on a shared line and answers requests tagged with its channel through a delayed
 * transmission. The counters rise before the answer is looked up, so silent or unanswerable
 * requests count too.
 */
#include "sci/sci_unit.h"

#include <vector>

#include "kline/kline_wire.h"
#include "sci/sci_engine.h"

namespace boxsim::sci {

Unit::Unit(UnitConfig config, std::shared_ptr<line::LineBus> line)
    : config_(std::move(config)), line_(std::move(line)) {
  line_->attach(this);
}

Unit::~Unit() { line_->detach(this); }

void Unit::onTransmission(const line::Transmission& t) {
  if (t.symbol != line::Symbol::Bytes || t.tag != config_.channel) return;
  if (t.flags & kTxVoltage) ++voltageRequests_;
  const bool halfDuplex = (t.flags & kFullDuplex) == 0;
  if (halfDuplex) ++halfDuplex_;
  auto a = line::obdAnswer(config_.obd, t.bytes);
  if (!a || config_.silent) return;
  line::Transmission answer;
  if (halfDuplex) answer.bytes = t.bytes;  // the echo of each request byte
  answer.bytes.insert(answer.bytes.end(), a->begin(), a->end());
  // The checksum covers only the answer, not the echo placed before it.
  answer.bytes.push_back(kline::checksum(*a));
  answer.tag = config_.channel;
  answer.bitRate = t.bitRate;  // SCI units answer at the rate they were asked at
  const uint32_t duration = line::byteTimeUs(answer.bytes.size(), t.bitRate > 0 ? t.bitRate : 7812.5);
  // The line takes microseconds: 10 ms plus 0 ms late becomes 10000.
  line_->schedule(this, (config_.responseMs + config_.lateMs) * 1000,
                  [this, answer = std::move(answer), duration]() mutable {
                    line_->transmit(this, std::move(answer), duration);
                  });
}

}  // namespace boxsim::sci
