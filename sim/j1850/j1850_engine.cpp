#include "j1850/j1850_engine.h"

#include <algorithm>
#include <array>

namespace boxsim::j1850 {

namespace {

constexpr uint8_t kClearLookupTable = 0x11;
constexpr uint8_t kAddToLookupTable = 0x12;
constexpr uint8_t kDeleteFromLookupTable = 0x13;
constexpr size_t kMaxLookupBytes = 31;

constexpr uint8_t kStatusBreak = 0x40;
constexpr uint32_t kParamNodeAddress = 4;
constexpr uint32_t kParamNetworkLine = 5;
constexpr uint32_t kParamPins = 0x8001;
constexpr size_t kMaxFrame = 12;  // header, data and CRC on the wire

constexpr std::array<line::ParamDefault, 5> kVpwDefaults{{
    {line::kParamDataRate, 10400}, {line::kParamLoopback, 0}, {kParamNodeAddress, 0xF1},
    {kParamNetworkLine, 0}, {kParamPins, 0x0200}}};
constexpr std::array<line::ParamDefault, 5> kPwmDefaults{{
    {line::kParamDataRate, 41600}, {line::kParamLoopback, 0}, {kParamNodeAddress, 0xF1},
    {kParamNetworkLine, 0}, {kParamPins, 0x020A}}};

// The rates each bus runs at (1x and 4x VPW; PWM and its double speed).
constexpr std::array<uint32_t, 4> kVpwRates{10400, 10416, 41600, 41666};
constexpr std::array<uint32_t, 4> kPwmRates{41600, 41666, 83300, 83333};
// The connector pins of each bus: VPW on pin 2, PWM on 2 (bus +) and 10 (bus -).
constexpr uint32_t kVpwPins = 0x0200;
constexpr uint32_t kPwmPins = 0x020A;
constexpr uint32_t kMaxNetworkLine = 2;  // BUS_NORMAL, BUS_PLUS, BUS_MINUS

}  // namespace

bool Engine::pinsOk(uint32_t value) const {
  if (value == 0) return true;
  const bool pwm = kind_ == Bus::Pwm;
  // The fixed transceivers sit on their connector pins; a pin-switched
  // channel goes through the multiplexer: VPW's one wire on any signal pin,
  // PWM's two wires on two different ones.
  if (!info_.pinSwitched) return value == (pwm ? kPwmPins : kVpwPins);
  const uint32_t a = (value >> 8) & 0xFF, b = value & 0xFF;
  if ((value >> 16) != 0 || !line::signalPin(a)) return false;
  return pwm ? line::signalPin(b) && a != b : b == 0;
}

uint8_t Engine::checkParam(uint32_t id, uint32_t value) const {
  const bool pwm = kind_ == Bus::Pwm;
  auto verdict = [](bool ok) { return ok ? line::kConfigOk : line::kConfigOutOfRange; };
  switch (id) {
    case line::kParamDataRate: {
      const auto& rates = pwm ? kPwmRates : kVpwRates;
      return verdict(std::find(rates.begin(), rates.end(), value) != rates.end());
    }
    case line::kParamLoopback:
      return verdict(value <= 1);
    case kParamNodeAddress:
      return verdict(pwm && value <= 0xFF);
    case kParamNetworkLine:
      return verdict(pwm && value <= kMaxNetworkLine);
    case kParamPins:
      return pinsOk(value) ? line::kConfigOk : line::kConfigPinInvalid;
    default:
      return line::kConfigOutOfRange;
  }
}

Engine::Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus, Bus kind)
    : LineEngine(info, out, std::move(bus),
                 kind == Bus::Pwm ? std::span<const line::ParamDefault>(kPwmDefaults)
                                  : std::span<const line::ParamDefault>(kVpwDefaults),
                 3),
      kind_(kind) {}

Engine::~Engine() { detachFromLine(); }

uint64_t Engine::inFrameResponses() const {
  std::lock_guard l(mu_);
  return ifrs_;
}

std::optional<line::Transmission> Engine::wireForm(std::span<const uint8_t> msg, uint8_t) {
  // VPW frames may be longer in block-transfer mode; the line carries them.
  if (msg.empty() || (kind_ == Bus::Pwm && msg.size() + 1 > kMaxFrame)) return std::nullopt;
  line::Transmission t;
  t.bytes = withCrc(msg);
  return t;
}

uint32_t Engine::durationUs(const line::Transmission& t) {
  const bool ifr = t.bytes.empty() ? false : (t.bytes[0] & kNoIfrBit) == 0;
  return frameTimeUs(kind_, t.bytes.size(), dataRate(), ifr);
}

std::vector<uint8_t> Engine::pcForm(const line::Transmission& t) {
  if (t.bytes.empty()) return {};
  return {t.bytes.begin(), t.bytes.end() - 1};  // without the CRC
}

bool Engine::addressedToUs(std::span<const uint8_t> frame) const {
  if (kind_ == Bus::Vpw) return true;  // VPW receivers take every frame
  if (frame.size() < 3) return false;
  if (frame[0] & kPhysicalBit) return frame[1] == static_cast<uint8_t>(param(kParamNodeAddress));
  return functionalTable_.count(frame[1]) != 0;
}

void Engine::receive(const line::Transmission& t) {
  if (t.symbol == line::Symbol::Break) {
    if (kind_ == Bus::Vpw) {
      const uint8_t none[1] = {0};  // a record needs a byte; the library empties it
      deliver(none, kStatusBreak, t.endUs, t.startUs, false);
    }
    return;
  }
  if (t.symbol != line::Symbol::Bytes || !crcOk(t.bytes)) return;
  const auto frame = std::span(t.bytes).first(t.bytes.size() - 1);
  if (!addressedToUs(frame)) return;
  if (kind_ == Bus::Pwm && (frame[0] & kNoIfrBit) == 0) ++ifrs_;
  deliver(frame, line::kStatusReceived, t.endUs, t.startUs);
}

ProtocolEngine::Outcome Engine::familyCommand(const Frame& f, ChannelState&) {
  switch (f.code) {
    case kClearLookupTable:
      functionalTable_.clear();
      answerByte(f.code, kind_ == Bus::Pwm ? 1 : 0);
      return Outcome::Handled;
    case kAddToLookupTable:
    case kDeleteFromLookupTable: {
      // Byte count (u32), then the functional target addresses.
      const bool ok = kind_ == Bus::Pwm && f.payload.size() >= 4 &&
                      line::getU32(f.payload, 0) == f.payload.size() - 4 &&
                      f.payload.size() - 4 <= kMaxLookupBytes;
      if (ok) {
        for (size_t i = 4; i < f.payload.size(); ++i) {
          if (f.code == kAddToLookupTable)
            functionalTable_.insert(f.payload[i]);
          else
            functionalTable_.erase(f.payload[i]);
        }
      }
      answerByte(f.code, ok ? 1 : 0);
      return Outcome::Handled;
    }
    default:
      return Outcome::NotHandled;
  }
}

}  // namespace boxsim::j1850
