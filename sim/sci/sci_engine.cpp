#include "sci/sci_engine.h"

#include <array>

namespace boxsim::sci {

namespace {
constexpr uint8_t kStatusBreak = 0x80;
// J2534 SCI timing parameters (ms): T1_MAX, T2_MAX, T4_MAX, T5_MAX, T3_MAX.
constexpr std::array<line::ParamDefault, 7> kDefaults{{
    {line::kParamDataRate, 7812}, {line::kParamLoopback, 0},
    {26, 20}, {27, 100}, {28, 20}, {29, 100}, {36, 50}}};
constexpr uint32_t kT1Max = 26, kT2Max = 27, kT4Max = 28, kT5Max = 29, kT3Max = 36;
constexpr uint32_t kRate7812 = 7812, kRate62500 = 62500, kRate125000 = 125000;

// Boards that run SCI at 125000 baud even in revision 0.
bool fastSciBoard(uint8_t board, uint8_t revision) {
  return revision != 0 || board == 32 || board == 37;
}

}  // namespace

Engine::Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus)
    : LineEngine(info, out, std::move(bus), kDefaults, 4) {}

uint8_t Engine::checkParam(uint32_t id, uint32_t value) const {
  switch (id) {
    case line::kParamDataRate: {
      const bool fast = value == kRate125000 && fastSciBoard(info_.boardNumber, info_.revision);
      return value == kRate7812 || value == kRate62500 || fast ? line::kConfigOk
                                                               : line::kConfigOutOfRange;
    }
    case line::kParamLoopback:
      return value <= 1 ? line::kConfigOk : line::kConfigOutOfRange;
    case kT1Max:
    case kT2Max:
    case kT3Max:
    case kT4Max:
    case kT5Max:
      return value <= 0xFFFF ? line::kConfigOk : line::kConfigOutOfRange;
    case line::kParamPins: {
      // The SCI line on a signal pin, a second line (if any) on another.
      const uint32_t a = (value >> 8) & 0xFF, b = value & 0xFF;
      const bool ok = value == 0 || ((value >> 16) == 0 && line::signalPin(a) &&
                                     (b == 0 || (line::signalPin(b) && a != b)));
      return ok ? line::kConfigOk : line::kConfigPinInvalid;
    }
    default:
      return line::kConfigOutOfRange;
  }
}

Engine::~Engine() { detachFromLine(); }

std::optional<line::Transmission> Engine::wireForm(std::span<const uint8_t> msg, uint8_t flags) {
  if (msg.empty()) return std::nullopt;
  line::Transmission t;
  t.bytes.assign(msg.begin(), msg.end());
  t.tag = info_.handle;  // which unit of the line it is for
  t.flags = flags & (kFullDuplex | kTxVoltage);
  t.bitRate = dataRate();
  return t;
}

uint32_t Engine::durationUs(const line::Transmission& t) {
  return line::byteTimeUs(t.bytes.size(), dataRate());
}

void Engine::receive(const line::Transmission& t) {
  if (t.symbol == line::Symbol::Break) {
    const uint8_t none[1] = {0};  // a record needs a byte; the library empties it
    deliver(none, kStatusBreak, t.endUs, t.startUs, false);
    return;
  }
  if (t.symbol != line::Symbol::Bytes || t.bytes.empty()) return;
  if (t.tag != 0 && t.tag != info_.handle) return;  // a unit answering another channel
  deliver(t.bytes, line::kStatusReceived, t.endUs, t.startUs);
}

}  // namespace boxsim::sci
