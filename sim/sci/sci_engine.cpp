#include "sci/sci_engine.h"

#include <array>

namespace boxsim::sci {

namespace {
constexpr uint8_t kStatusBreak = 0x80;
// J2534 SCI timing parameters (ms): T1_MAX, T2_MAX, T4_MAX, T5_MAX, T3_MAX.
constexpr std::array<line::ParamDefault, 7> kDefaults{{
    {line::kParamDataRate, 7812}, {line::kParamLoopback, 0},
    {26, 20}, {27, 100}, {28, 20}, {29, 100}, {36, 50}}};
}  // namespace

Engine::Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus)
    : LineEngine(info, out, std::move(bus), kDefaults, 4) {}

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
