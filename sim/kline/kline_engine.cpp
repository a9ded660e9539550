/*
 * Plays the tester's side of a K-line: it frames and times outgoing messages, runs the five-baud
 * and fast initialisations and passes received messages on. One phase variable holds the progress
 * of either initialisation, so only one can run at a time. A command starts it, then timers, the
 * end of the engine's own transmissions and bytes from the unit each move it one phase on. Both
 * kinds end in a finish method that returns the phase to None and keeps the result for a later
 * poll. Received messages are delivered only in phase None.
 */
#include "kline/kline_engine.h"

#include <array>

#include "kline/kline_wire.h"
#include "platform/time.h"

namespace boxsim::kline {

namespace {

// Channel commands of the K-line firmware.
constexpr uint8_t kFiveBaudInit = 0x0B;
constexpr uint8_t kFastInit = 0x0C;
constexpr uint8_t kMultiplexer = 0x1F;
constexpr uint8_t kFastInitResult = 0x27;
constexpr uint8_t kFiveBaudResult = 0x28;

constexpr uint8_t kStatusStartOfMessage = 0x02;
constexpr uint8_t kFastInitNoResponse = 0x10;  // flags byte of 0x0C
constexpr uint32_t kNoChecksum = 0x200;        // ISO9141_NO_CHECKSUM connect flag

// J2534 parameters: P timings in 0.5 ms, W and T timings in ms.
enum Param : uint32_t {
  kP1Min = 6, kP1Max = 7, kP2Min = 8, kP2Max = 9, kP3Min = 10, kP3Max = 11, kP4Min = 12,
  kP4Max = 13, kW1 = 14, kW2 = 15, kW3 = 16, kW4 = 17, kW5 = 18, kTIdle = 19, kTInil = 20,
  kTWup = 21, kParity = 22, kW0 = 25, kDataBits = 32, kFiveBaudMod = 33,
};

// What GET_CONFIG reads before SET_CONFIG changed it (J2534-1 defaults).
constexpr std::array<line::ParamDefault, 23> kDefaults{{
    {line::kParamDataRate, 10400}, {line::kParamLoopback, 0},
    {kP1Min, 0}, {kP1Max, 40}, {kP2Min, 50}, {kP2Max, 100}, {kP3Min, 110}, {kP3Max, 10000},
    {kP4Min, 10}, {kP4Max, 40},
    {kW0, 300}, {kW1, 300}, {kW2, 20}, {kW3, 20}, {kW4, 50}, {kW5, 300},
    {kTIdle, 300}, {kTInil, 25}, {kTWup, 50},
    {kParity, 0}, {kDataBits, 0}, {kFiveBaudMod, 0},
    {0x8001, 0x0700},  // J1962_PINS: K-line on pin 7
}};

// What SET_CONFIG takes: the rates the K-line transceiver runs (wider than
// the J2534 range, for devices whose range check is off), 16-bit timings.
constexpr uint32_t kMinBaud = 10;
constexpr uint32_t kMaxBaud = 250000;
struct Range {
  uint32_t id, min, max;
};
// The 16-bit limit also keeps the unit conversions inside 32 bits: 65535 ms times 1000 is
// 65,535,000 us.
constexpr std::array<Range, 23> kRanges{{
    {line::kParamDataRate, kMinBaud, kMaxBaud}, {line::kParamLoopback, 0, 1},
    {kP1Min, 0, 0xFFFF}, {kP1Max, 0, 0xFFFF}, {kP2Min, 0, 0xFFFF}, {kP2Max, 0, 0xFFFF},
    {kP3Min, 0, 0xFFFF}, {kP3Max, 0, 0xFFFF}, {kP4Min, 0, 0xFFFF}, {kP4Max, 0, 0xFFFF},
    {kW0, 0, 0xFFFF}, {kW1, 0, 0xFFFF}, {kW2, 0, 0xFFFF}, {kW3, 0, 0xFFFF}, {kW4, 0, 0xFFFF},
    {kW5, 0, 0xFFFF}, {kTIdle, 0, 0xFFFF}, {kTInil, 0, 0xFFFF}, {kTWup, 0, 0xFFFF},
    {kParity, 0, 2}, {kDataBits, 0, 1}, {kFiveBaudMod, 0, 3},
    {line::kParamPins, 0, 0xFFFF},  // checked below
}};

// FIVE_BAUD_MOD: who sends the inverted bytes after the key bytes.
struct FiveBaudMode {
  bool testerSendsInvertedKeyByte2;
  bool unitSendsInvertedAddress;
};
// The parameter's value is the index, so the order of the rows matters.
constexpr std::array<FiveBaudMode, 4> kFiveBaudModes{{
    {true, true},    // 0: ISO 9141-2 / ISO 14230-4
    {true, false},   // 1: ISO 9141, the tester sends inverted key byte 2
    {false, true},   // 2: ISO 9141, the unit sends the inverted address
    {false, false},  // 3: ISO 9141
}};

// 2,000,000 us, so the address byte alone holds the line for two seconds.
constexpr uint32_t kFiveBaudAddressUs = 10 * 1000000 / 5;  // 10 bits at 5 baud
// Slack on each wait for a byte of the unit: the byte's own time and the
// scheduling of the simulation.
constexpr uint32_t kByteSlackMs = 20;
// Multiplexer bytes that are no K-line (ground and battery pins).
constexpr std::array<uint8_t, 3> kNoKLinePins{4, 5, 16};

}  // namespace

bool Engine::isKLineHandle(uint8_t h) { return h == 3 || h == 4 || h == 29 || h == 30; }

Engine::Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus,
               EngineOptions options)
    : LineEngine(info, out, std::move(bus), kDefaults, 3), options_(options) {}

// Leaves the line here, while this class's members and overrides still exist; in the base
// destructor they would already be gone.
Engine::~Engine() { detachFromLine(); }

uint8_t Engine::checkParam(uint32_t id, uint32_t value) const {
  if (id == line::kParamPins) {
    // K-line pin in the high byte, L-line pin in the low byte; either may be
    // 0 (none), but K and L are two wires.
    const uint32_t k = (value >> 8) & 0xFF, l = value & 0xFF;
    // 0x0700 gives K on pin 7 and no L-line. 0x0707 fails because both wires would share a pin,
    // while 0 passes as no pins at all.
    const bool ok = (value >> 16) == 0 && (k == 0 || line::signalPin(k)) &&
                    (l == 0 || line::signalPin(l)) && (k != l || k == 0);
    return ok ? line::kConfigOk : line::kConfigPinInvalid;
  }
  for (const Range& r : kRanges)
    if (r.id == id) return value >= r.min && value <= r.max ? line::kConfigOk : line::kConfigOutOfRange;
  // A parameter without a row in the table is refused whatever its value.
  return line::kConfigOutOfRange;
}

bool Engine::noChecksum() const { return (info_.connectFlags & kNoChecksum) != 0; }

// An empty message has no wire form. Otherwise the checksum is appended here, unless the channel
// was connected without it.
std::optional<line::Transmission> Engine::wireForm(std::span<const uint8_t> msg, uint8_t) {
  if (msg.empty()) return std::nullopt;
  line::Transmission t;
  t.bytes = noChecksum() ? std::vector<uint8_t>(msg.begin(), msg.end()) : withChecksum(msg);
  return t;
}

uint32_t Engine::durationUs(const line::Transmission& t) {
  switch (t.symbol) {
    case line::Symbol::FiveBaudAddress:
      return kFiveBaudAddressUs;
    case line::Symbol::WakeUp:
      return param(kTWup) * 1000;
    case line::Symbol::Break:
    case line::Symbol::Bytes:
      break;
  }
  // Start bit, eight data bits and stop bit make 10; a parity bit makes 11.
  const uint32_t bits = param(kParity) != 0 ? 11 : 10;
  // P4_MIN counts half milliseconds, hence the factor 500: the default 10 becomes a gap of 5000
  // us.
  return line::byteTimeUs(t.bytes.size(), dataRate(), bits, param(kP4Min) * 500);
}

uint32_t Engine::holdOffUs() {
  // P3_MIN: a request starts no earlier than this after the last answer.
  const uint64_t earliest = lastRxEndUs_ + uint64_t{param(kP3Min)} * 500;
  const uint64_t now = plat::tickUs();
  // With the default P3_MIN of 110 the pause is 55 ms; if the last answer ended 20 ms ago, 35,000
  // us remain.
  return earliest > now ? static_cast<uint32_t>(earliest - now) : 0;
}

void Engine::sendOwn(line::Symbol symbol, std::vector<uint8_t> bytes) {
  line::Transmission t;
  t.symbol = symbol;
  t.bytes = std::move(bytes);
  // Only data bytes carry the channel's rate; the address and the wake-up pattern have timings of
  // their own.
  if (symbol == line::Symbol::Bytes) t.bitRate = dataRate();
  // Taken before the call, because the move could empty the bytes before their duration is worked
  // out.
  const uint32_t d = durationUs(t);
  bus_->transmit(this, std::move(t), d);
}

// Gives the unit a limited time for its next byte. The current phase is captured, so set the new
// phase before calling this: an expiry that finds another phase does nothing.
void Engine::armTimeout(uint32_t ms) {
  bus_->cancel(timeout_);
  const Phase waitingIn = phase_;
  timeout_ = bus_->schedule(this, ms * 1000, [this, waitingIn] {
    std::lock_guard l(mu_);
    if (phase_ != waitingIn) return;
    if (phase_ == Phase::StartCommunicationResponse)
      finishFast(kFailed, 0, {});
    else
      finishFiveBaud(kFailed);
  });
}

// ---- commands --------------------------------------------------------------

ProtocolEngine::Outcome Engine::familyCommand(const Frame& f, ChannelState&) {
  switch (f.code) {
    case kFiveBaudInit:
      // Refused while either initialisation runs, since both share the phase and the timeout.
      if (f.payload.size() != 1 || phase_ != Phase::None) {
        answerByte(f.code, 0);
      } else {
        // 1 means only that the start was accepted; the outcome comes later through the result
        // command.
        answerByte(f.code, 1);
        startFiveBaud(f.payload[0]);
      }
      return Outcome::Handled;
    case kFiveBaudResult:
      answer(f.code, fiveBaudAnswer());
      return Outcome::Handled;
    case kFastInit:
      // Needs the flags byte and at least one message byte.
      if (f.payload.size() < 2 || phase_ != Phase::None) {
        answerByte(f.code, 0);
      } else {
        answerByte(f.code, 1);
        startFast({f.payload.begin() + 1, f.payload.end()},
                  (f.payload[0] & kFastInitNoResponse) == 0);
      }
      return Outcome::Handled;
    case kFastInitResult:
      answer(f.code, fastAnswer());
      return Outcome::Handled;
    case kMultiplexer: {
      bool ok = f.payload.size() == 1;
      // Once ok is false the payload is not read, which protects this loop from an empty payload.
      for (uint8_t pin : kNoKLinePins) ok = ok && f.payload[0] != pin;
      if (ok) multiplexer_ = f.payload[0];
      answerByte(f.code, ok ? 1 : 0);
      return Outcome::Handled;
    }
    default:
      return Outcome::NotHandled;
  }
}

std::vector<uint8_t> Engine::fiveBaudAnswer() const {
  // Depends on the order of the Phase enumerators: a new five-baud phase must go between these
  // two.
  const bool running = phase_ >= Phase::IdleBeforeAddress && phase_ <= Phase::InvertedAddress;
  // Zeros hide key bytes that are only partly received.
  if (running) return {kRunning, 0, 0};
  return {fiveBaudStatus_, keyBytes_[0], keyBytes_[1]};
}

std::vector<uint8_t> Engine::fastAnswer() const {
  // The fast phases close the enumeration, so a lower bound is enough; a phase added after them
  // would count as fast.
  const bool running = phase_ >= Phase::IdleBeforeWakeUp;
  std::vector<uint8_t> a{running ? kRunning : fastStatus_};
  line::putU32(a, running ? 0 : fastStamp_);
  if (!running) a.insert(a.end(), fastResponse_.begin(), fastResponse_.end());
  return a;
}

// ---- five-baud initialisation ----------------------------------------------

void Engine::startFiveBaud(uint8_t address) {
  address_ = address;
  keyBytes_[0] = keyBytes_[1] = 0;
  phase_ = Phase::IdleBeforeAddress;
  // W5 keeps the line idle before the address, 300 ms by default.
  bus_->schedule(this, param(kW5) * 1000, [this] {
    std::lock_guard l(mu_);
    if (phase_ != Phase::IdleBeforeAddress) return;
    phase_ = Phase::Address;
    sendOwn(line::Symbol::FiveBaudAddress, {address_});
  });
}

// Handles one byte from the unit according to the phase. Bytes in a phase that expects none are
// dropped, including those left over in a transmission after the initialisation has ended.
void Engine::fiveBaudByte(uint8_t b, uint64_t) {
  const FiveBaudMode mode = kFiveBaudModes[param(kFiveBaudMod) < 4 ? param(kFiveBaudMod) : 0];
  switch (phase_) {
    case Phase::Sync:
      if (b != kSync) return finishFiveBaud(kFailed);
      phase_ = Phase::KeyByte1;
      // By default 20 ms of W2 plus 20 ms of slack.
      armTimeout(param(kW2) + kByteSlackMs);
      return;
    case Phase::KeyByte1:
      keyBytes_[0] = b;
      phase_ = Phase::KeyByte2;
      armTimeout(param(kW3) + kByteSlackMs);
      return;
    case Phase::KeyByte2:
      keyBytes_[1] = b;
      // The next move may be the tester's own, after W4, so the unit is no longer being timed.
      bus_->cancel(timeout_);
      if (mode.testerSendsInvertedKeyByte2) {
        phase_ = Phase::InvertedKeyByte2;
        // The tester waits W4 and then sends the complement, for example 0xF7 for key byte 2 of
        // 0x08. The sequence continues in sent().
        bus_->schedule(this, param(kW4) * 1000, [this] {
          std::lock_guard l(mu_);
          if (phase_ == Phase::InvertedKeyByte2)
            sendOwn(line::Symbol::Bytes, {static_cast<uint8_t>(~keyBytes_[1])});
        });
      } else if (mode.unitSendsInvertedAddress) {
        phase_ = Phase::InvertedAddress;
        // By default 50 + 100 + 20 = 170 ms for the inverted address.
        armTimeout(param(kW4) + 100 + kByteSlackMs);
      } else {
        // The unit may still send its inverted address: not a message.
        swallowUntilUs_ = plat::tickUs() + 200000;
        finishFiveBaud(kDone);
      }
      return;
    case Phase::InvertedAddress:
      // For address 0x33 the unit has to return 0xCC.
      finishFiveBaud(b == static_cast<uint8_t>(~address_) ? kDone : kFailed);
      return;
    default:
      return;
  }
}

void Engine::finishFiveBaud(uint8_t status) {
  bus_->cancel(timeout_);
  // Must come before the announcement below, which would otherwise report the initialisation as
  // still running.
  phase_ = Phase::None;
  fiveBaudStatus_ = status;
  if (status != kDone) keyBytes_[0] = keyBytes_[1] = 0;
  if (options_.announceInitResult) answer(kFiveBaudResult, fiveBaudAnswer());
}

// ---- fast initialisation ---------------------------------------------------

void Engine::startFast(std::vector<uint8_t> message, bool wantResponse) {
  // Four zero bytes: the library has no StartCommunication to send.
  const bool none = message.size() == 4 && message == std::vector<uint8_t>(4, 0);
  // An empty start message makes the sequence end after the wake-up pattern, and no response is
  // then awaited.
  startMessage_ = none ? std::vector<uint8_t>{} : std::move(message);
  wantResponse_ = wantResponse && !startMessage_.empty();
  fastResponse_.clear();
  phase_ = Phase::IdleBeforeWakeUp;
  bus_->schedule(this, param(kTIdle) * 1000, [this] {
    std::lock_guard l(mu_);
    if (phase_ != Phase::IdleBeforeWakeUp) return;
    // Set before sending, because sent() picks the next step from the phase.
    phase_ = Phase::WakeUp;
    sendOwn(line::Symbol::WakeUp, {});
  });
}

void Engine::finishFast(uint8_t status, uint64_t stampUs, std::vector<uint8_t> response) {
  bus_->cancel(timeout_);
  phase_ = Phase::None;
  fastStatus_ = status;
  // The library takes this number as the answer's J2534 time stamp: the
  // box's time in microseconds.
  const uint64_t nowUs = plat::tickUs();
  const uint64_t ago = nowUs > stampUs ? nowUs - stampUs : 0;
  // The box clock ticks in 100 us. A reading of 50,000 is 5,000,000 us, and an answer that ended
  // 300 us ago is stamped 4,999,700. The cast keeps the low 32 bits, so the stamp wraps after
  // about 71 minutes.
  fastStamp_ = static_cast<uint32_t>(uint64_t{out_.timestamp()} * 100 - ago);
  fastResponse_ = std::move(response);
  if (options_.announceInitResult) answer(kFastInitResult, fastAnswer());
}

// ---- the line --------------------------------------------------------------

void Engine::sent(const line::Transmission& t) {
  switch (phase_) {
    case Phase::Address:
      phase_ = Phase::Sync;
      armTimeout(param(kW1) + kByteSlackMs);
      return;
    case Phase::InvertedKeyByte2: {
      const FiveBaudMode mode = kFiveBaudModes[param(kFiveBaudMod) < 4 ? param(kFiveBaudMod) : 0];
      if (mode.unitSendsInvertedAddress) {
        phase_ = Phase::InvertedAddress;
        armTimeout(param(kW4) + 100 + kByteSlackMs);
      } else {
        // Mode 1 expects no inverted address, but a unit may send one, so a lone byte starting in
        // the next 200 ms is not reported as a message.
        swallowUntilUs_ = plat::tickUs() + 200000;
        finishFiveBaud(kDone);
      }
      return;
    }
    case Phase::WakeUp:
      // With nothing to send, the end of the wake-up pattern is the result's time.
      if (startMessage_.empty()) return finishFast(kDone, t.endUs, {});
      phase_ = Phase::StartCommunication;
      sendOwn(line::Symbol::Bytes,
              noChecksum() ? startMessage_ : withChecksum(startMessage_));
      return;
    case Phase::StartCommunication:
      if (!wantResponse_) return finishFast(kDone, t.endUs, {});
      // P2_MAX counts half milliseconds, so the default 100 gives 50 + 100 + 20 = 170 ms for the
      // answer.
      phase_ = Phase::StartCommunicationResponse;
      // P2_MAX for the first byte, then the bytes of the answer.
      armTimeout(param(kP2Max) / 2 + 100 + kByteSlackMs);
      return;
    default:
      return;
  }
}

void Engine::receive(const line::Transmission& t) {
  if (t.symbol != line::Symbol::Bytes || t.bytes.empty()) return;
  // Recorded before the phase is looked at, so bytes received during an initialisation also push
  // back the next request by P3_MIN.
  lastRxEndUs_ = t.endUs;
  if (phase_ >= Phase::Sync && phase_ <= Phase::InvertedAddress) {
    // One transmission may hold several bytes; each is judged in the phase the previous one left.
    for (uint8_t b : t.bytes) fiveBaudByte(b, t.endUs);
    return;
  }
  if (phase_ == Phase::StartCommunicationResponse) {
    // The first transmission to arrive is taken as the answer, with its bytes unchanged and
    // unchecked.
    finishFast(kDone, t.endUs, t.bytes);
    return;
  }
  if (phase_ != Phase::None) return;  // the line is being initialised
  if (t.startUs < swallowUntilUs_ && t.bytes.size() == 1) return;
  // Filters come before the start-of-message indication, so a rejected message does not announce
  // itself.
  if (!passesFilters(t.bytes)) return;
  if (options_.startOfMessage) {
    const uint64_t firstByteEnd = t.startUs + line::byteTimeUs(1, dataRate());
    deliver(std::span(t.bytes).first(1), kStatusStartOfMessage, t.startUs, firstByteEnd, false);
  }
  deliver(t.bytes, line::kStatusReceived, t.endUs, t.startUs, false);
}

}  // namespace boxsim::kline
