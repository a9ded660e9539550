#include "j1850/j1850_unit.h"

#include <vector>

namespace boxsim::j1850 {

namespace {
// First header byte of the units' answers: priority 2 (VPW 48) or the PWM
// OBD answer type (41), functional addressing.
constexpr uint8_t kVpwAnswerHeader = 0x48;
constexpr uint8_t kPwmAnswerHeader = 0x41;
constexpr size_t kHeaderSize = 3;
}  // namespace

Unit::Unit(UnitConfig config, Bus bus, std::shared_ptr<line::LineBus> line)
    : config_(std::move(config)), bus_(bus), line_(std::move(line)) {
  line_->attach(this);
}

Unit::~Unit() { line_->detach(this); }

double Unit::rate() const {
  return config_.bitRate > 0 ? config_.bitRate : (bus_ == Bus::Vpw ? 10400 : 41600);
}

void Unit::onTransmission(const line::Transmission& t) {
  if (t.symbol != line::Symbol::Bytes || !crcOk(t.bytes) || t.bytes.size() < kHeaderSize + 2) return;
  // A frame at another speed (VPW 4x to a 1x unit) is no valid symbols here.
  if (!line::ratesMatch(t.bitRate, rate())) return;
  const auto frame = std::span(t.bytes).first(t.bytes.size() - 1);
  const bool physical = (frame[0] & kPhysicalBit) != 0;
  const bool forMe = physical ? frame[1] == config_.address : frame[1] == kObdRequestTarget;
  if (!forMe) return;
  auto a = line::obdAnswer(config_.obd, frame.subspan(kHeaderSize));
  if (!a || config_.silent) return;
  std::vector<uint8_t> out{bus_ == Bus::Vpw ? kVpwAnswerHeader : kPwmAnswerHeader,
                           kObdAnswerTarget, config_.address};
  out.insert(out.end(), a->begin(), a->end());
  line::Transmission answer;
  answer.bytes = withCrc(out);
  answer.bitRate = rate();
  const uint32_t duration =
      frameTimeUs(bus_, answer.bytes.size(), answer.bitRate, (out[0] & kNoIfrBit) == 0);
  line_->schedule(this, (config_.responseMs + config_.lateMs) * 1000,
                  [this, answer = std::move(answer), duration]() mutable {
                    line_->transmit(this, std::move(answer), duration);
                  });
}

}  // namespace boxsim::j1850
