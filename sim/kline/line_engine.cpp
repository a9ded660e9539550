/*
 * Turns box commands into transmissions on the line and line traffic into message frames for the
 * PC. A transmit goes through wireForm() and send() to the bus; when it has passed, onSent()
 * settles the blocking count and echoes it if loopback is on. Transmissions of other nodes come in
 * through onTransmission(), which checks the rate of bytes and hands them to the derived
 * receive(). Commands and line callbacks arrive on different threads and share parameters, filters
 * and periodic slots under mu_, so send(), filterCommand() and periodicCommand() run with it held.
 */
#include "kline/line_engine.h"

#include <algorithm>

#include "boxsim/codes.h"
#include "platform/time.h"

namespace boxsim::line {

namespace {

// Marks on this engine's own transmissions (Transmission::flags, above the
// family's flags byte).
constexpr uint32_t kWireFromPc = 0x100;    // a message of the PC: echoed with LOOPBACK
constexpr uint32_t kWireBlocking = 0x200;  // a write waits for it

constexpr uint8_t kPassFilter = 1;
constexpr uint8_t kBlockFilter = 2;
constexpr size_t kMaxFilterBytes = 12;

// Answers of the transmit status poll.
constexpr uint8_t kTxPending = 1;
constexpr uint8_t kTxDone = 2;

constexpr uint32_t kSciRate7812 = 7812;  // stands for 7812.5 baud

}  // namespace

// Least significant byte first: 0x12345678 is appended as 78 56 34 12.
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

LineEngine::LineEngine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<LineBus> bus,
                       std::span<const ParamDefault> defaults, size_t periodicHeader)
    : info_(info),
      out_(out),
      bus_(std::move(bus)),
      defaults_(defaults.begin(), defaults.end()),
      periodicHeader_(periodicHeader) {
  bus_->attach(this);
}

LineEngine::~LineEngine() { detachFromLine(); }

// mu_ is released before bus_->detach(), which can wait for a callback that itself needs mu_.
// detached_ makes the base destructor's call do nothing when a derived destructor has already
// called this.
void LineEngine::detachFromLine() {
  {
    std::lock_guard l(mu_);
    if (detached_) return;
    detached_ = true;
  }
  bus_->detach(this);
}

uint32_t LineEngine::param(uint32_t id) const {
  if (auto it = params_.find(id); it != params_.end()) return it->second;
  for (const auto& d : defaults_)
    if (d.id == id) return d.value;
  return 0;
}

double LineEngine::dataRate() const {
  const uint32_t r = param(kParamDataRate);
  return r == kSciRate7812 ? 7812.5 : static_cast<double>(r);
}

void LineEngine::answer(uint8_t code, std::span<const uint8_t> payload) {
  out_.sendFrame(info_.handle, code, payload);
}

void LineEngine::answerByte(uint8_t code, uint8_t value) {
  const uint8_t b[1] = {value};
  out_.sendFrame(info_.handle, code, b);
}

void LineEngine::send(Transmission t) {
  // Only bytes without a rate get the configured one, which onTransmission() of a receiving engine
  // compares with its own. It is set before durationUs() sees the transmission.
  if (t.symbol == Symbol::Bytes && t.bitRate == 0) t.bitRate = dataRate();
  const uint32_t wait = holdOffUs();
  const uint32_t duration = durationUs(t);
  if (wait == 0) {
    bus_->transmit(this, std::move(t), duration);
    return;
  }
  auto bus = bus_;
  // The timer belongs to this engine, so detaching also drops a transmission still being held off.
  bus_->schedule(this, wait, [this, bus, t = std::move(t), duration]() mutable {
    bus->transmit(this, std::move(t), duration);
  });
}

ProtocolEngine::Outcome LineEngine::onCommand(const Frame& f, ChannelState& state, BoxOutput&) {
  std::lock_guard l(mu_);
  switch (f.code) {
    case code::kTransmit: {
      if (f.payload.size() < 2) {
        answerByte(f.code, 0);
        return Outcome::Handled;
      }
      const uint8_t flags = f.payload[0];
      auto t = wireForm(std::span(f.payload).subspan(1), flags);
      if (!t) {
        answerByte(f.code, 0);
        return Outcome::Handled;
      }
      t->flags |= kWireFromPc;
      if (flags & kTxBlocking) {
        t->flags |= kWireBlocking;
        // Counted only once wireForm() has succeeded, since onSent() is what takes the count down
        // again.
        ++blockingPending_;
      }
      send(std::move(*t));
      // The 1 means accepted for sending; whether a blocking message has passed is learned from
      // the status poll.
      answerByte(f.code, 1);
      return Outcome::Handled;
    }
    case code::kStatusPoll:
      answerByte(f.code, blockingPending_ ? kTxPending : kTxDone);
      return Outcome::Handled;
    case code::kSetConfig: {
      // Each pair is an id and a value of four bytes each, little-endian: 01 00 00 00 A0 28 00 00
      // sets parameter 1 to 10400.
      if (f.payload.empty() || f.payload.size() % 8 != 0) {
        answerByte(f.code, kConfigOutOfRange);
        return Outcome::Handled;
      }
      // All or nothing: every pair is checked before any is applied.
      for (size_t i = 0; i < f.payload.size(); i += 8) {
        const uint8_t verdict = checkParam(getU32(f.payload, i), getU32(f.payload, i + 4));
        if (verdict != kConfigOk) {
          answerByte(f.code, verdict);
          return Outcome::Handled;
        }
      }
      for (size_t i = 0; i < f.payload.size(); i += 8) {
        const uint32_t id = getU32(f.payload, i), value = getU32(f.payload, i + 4);
        params_[id] = value;
        state.config[id] = value;
      }
      configChanged();
      answerByte(f.code, kConfigOk);
      return Outcome::Handled;
    }
    case code::kGetConfig:
      if (f.payload.empty() || f.payload.size() % 8 != 0) return Outcome::NotHandled;
      answer(f.code, getConfig(f.payload));
      return Outcome::Handled;
    case code::kClearMsgFilters:
    case code::kEnableFilter:
    case code::kStopFilter:
    case code::kFilterPattern:
    case code::kFilterMask:
      filterCommand(f);
      // The engine only takes note of the command; NotHandled leaves the answer to the box's
      // table.
      return Outcome::NotHandled;
    case code::kClearPeriodicMsgs:
    case code::kStartPeriodic:
    case code::kStopPeriodic:
      periodicCommand(f);
      return Outcome::NotHandled;
    default:
      return familyCommand(f, state);
  }
}

// The value half of a requested pair is ignored and replaced by the current one; an id neither set
// nor defaulted reads 0.
std::vector<uint8_t> LineEngine::getConfig(std::span<const uint8_t> request) const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 8 <= request.size(); i += 8) {
    const uint32_t id = getU32(request, i);
    putU32(out, id);
    putU32(out, param(id));
  }
  return out;
}

// ---- hardware filters ------------------------------------------------------

void LineEngine::filterCommand(const Frame& f) {
  if (f.code == code::kClearMsgFilters) {
    filters_.clear();
    return;
  }
  if (f.payload.empty()) return;
  // Creates the slot if needed, with type 0, so pattern, mask and enable can come in any order;
  // passesFilters() skips it until it has a type.
  Filter& flt = filters_[f.payload[0]];
  const auto bytes = std::span(f.payload).subspan(1);
  const auto cut = bytes.first(std::min(bytes.size(), kMaxFilterBytes));
  switch (f.code) {
    case code::kFilterPattern:
      flt.pattern.assign(cut.begin(), cut.end());
      break;
    case code::kFilterMask:
      flt.mask.assign(cut.begin(), cut.end());
      break;
    case code::kEnableFilter:
      flt.type = bytes.empty() ? 0 : bytes[0];
      break;
    case code::kStopFilter:
      filters_.erase(f.payload[0]);
      break;
    default:
      break;
  }
}

bool LineEngine::passesFilters(std::span<const uint8_t> data) const {
  // As J2534 asks: nothing passes until a pass filter is set; a block filter
  // that matches wins.
  bool pass = false;
  for (const auto& [index, flt] : filters_) {
    if (flt.type != kPassFilter && flt.type != kBlockFilter) continue;
    // Data shorter than the mask cannot match, and an empty mask still needs one data byte.
    // Pattern bytes beyond those given count as 0: pattern 48 with mask FF FF matches 48 00 but
    // not 48 6B.
    const size_t n = std::max<size_t>(1, flt.mask.size());
    bool match = data.size() >= n;
    for (size_t i = 0; match && i < flt.mask.size(); ++i) {
      const uint8_t pat = i < flt.pattern.size() ? flt.pattern[i] : 0;
      match = (data[i] & flt.mask[i]) == (pat & flt.mask[i]);
    }
    if (match && flt.type == kBlockFilter) return false;
    if (match && flt.type == kPassFilter) pass = true;
  }
  return pass;
}

// ---- periodic messages -----------------------------------------------------

void LineEngine::periodicCommand(const Frame& f) {
  if (f.code == code::kClearPeriodicMsgs) {
    while (!periodic_.empty()) stopPeriodic(periodic_.begin()->first);
    return;
  }
  if (f.payload.empty()) return;
  const uint8_t slot = f.payload[0];
  // Also on a start: the old timer must go before its slot is reused, or two would fire for it.
  stopPeriodic(slot);
  if (f.code == code::kStopPeriodic) return;
  if (f.payload.size() <= periodicHeader_) return;
  Periodic p;
  // Payload 05 F4 01 followed by the message gives slot 5 every 500 ms; an interval of 0 is raised
  // to 1 ms, so the timer does not fire back to back.
  p.intervalMs = std::max<uint32_t>(1, getU16(f.payload, 1));
  if (periodicHeader_ > 3) p.flags = f.payload[3];
  p.message.assign(f.payload.begin() + static_cast<std::ptrdiff_t>(periodicHeader_),
                   f.payload.end());
  const uint32_t interval = p.intervalMs;
  // A timer that fires at once waits in firePeriodic() for mu_, held by the caller, so it finds
  // the slot stored below.
  p.timer = bus_->schedule(this, interval * 1000, [this, slot] { firePeriodic(slot); });
  periodic_[slot] = std::move(p);
}

void LineEngine::stopPeriodic(uint8_t slot) {
  auto it = periodic_.find(slot);
  if (it == periodic_.end()) return;
  bus_->cancel(it->second.timer);
  periodic_.erase(it);
}

void LineEngine::firePeriodic(uint8_t slot) {
  std::lock_guard l(mu_);
  auto it = periodic_.find(slot);
  if (it == periodic_.end()) return;
  if (auto t = wireForm(it->second.message, it->second.flags)) {
    t->flags |= kWireFromPc;
    send(std::move(*t));
  }
  // Re-armed even when wireForm() gave nothing, so the message is tried again at the next
  // interval.
  it->second.timer =
      bus_->schedule(this, it->second.intervalMs * 1000, [this, slot] { firePeriodic(slot); });
}

// ---- the line --------------------------------------------------------------

void LineEngine::onTransmission(const Transmission& t) {
  std::lock_guard l(mu_);
  // Bytes at another rate are framing errors to this receiver: dropped.
  if (t.symbol == Symbol::Bytes && !ratesMatch(t.bitRate, dataRate())) {
    ++framingErrors_;
    return;
  }
  receive(t);
}

uint64_t LineEngine::framingErrors() const {
  std::lock_guard l(mu_);
  return framingErrors_;
}

void LineEngine::onSent(const Transmission& t) {
  std::lock_guard l(mu_);
  if (t.flags & kWireBlocking && blockingPending_ > 0) --blockingPending_;
  // The echo bypasses the filters and carries the end of the transmission as its stamp, the start
  // as the second.
  if ((t.flags & kWireFromPc) && param(kParamLoopback) != 0)
    deliver(pcForm(t), kStatusEcho, t.endUs, t.startUs, false);
  sent(t);
}

void LineEngine::deliver(std::span<const uint8_t> data, uint8_t status, uint64_t stampUs,
                         uint64_t secondUs, bool filtered) {
  if (filtered && !passesFilters(data)) return;
  // Box time of a moment of the monotonic clock: the box counts 100 us units.
  const uint64_t nowUs = plat::tickUs();
  const uint32_t now = out_.timestamp();
  auto boxTime = [&](uint64_t us) {
    // A moment 2500 us back is 25 units, so at box time 10000 it becomes 9975; a moment ahead of
    // nowUs counts as now.
    const uint64_t ago = nowUs > us ? (nowUs - us) / 100 : 0;
    return static_cast<uint32_t>(now - ago);
  };
  VehicleMessage m;
  m.status = status;
  m.timestamp = boxTime(stampUs);
  m.secondTimestamp = boxTime(secondUs);
  m.data.assign(data.begin(), data.end());
  out_.sendVehicleMessage(info_.handle, m);
}

}  // namespace boxsim::line
