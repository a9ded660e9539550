#include "j1850/j1850_engine.h"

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

}  // namespace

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
