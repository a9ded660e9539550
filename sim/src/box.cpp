/*
 * Answers the framed commands of a simulated vehicle interface. receive() feeds raw bytes to
 * receiver_, and each whole frame is dispatched by its handle: 0 goes to the device commands, any
 * other to a started channel. A channel's engine, if it has one, sees a command first; what it
 * does not handle falls back to the protocol-neutral operations on ChannelState. Replies are
 * encoded and leave through writeOut, where planned faults can delay, damage, repeat or suppress
 * them. stateMu_ guards configuration and channels, outMu_ the sink and the unplug handler, and a
 * command's reply takes outMu_ while stateMu_ is held.
 */
#include "boxsim/box.h"

#include <array>
#include <cstring>

#include "boxsim/codes.h"
#include "platform/time.h"

namespace boxsim {

namespace {

// Size of the SELFTEST answer: a whole answer record's data.
constexpr size_t kSelftestSize = 4128;
// Programming-voltage codes that switch the pin off rather than set a level.
constexpr uint32_t kShortToGround = 0xFFFFFFFE;
constexpr uint32_t kVoltageOff = 0xFFFFFFFF;
// Status answered to a transmit status poll (0x07) when nothing is pending.
constexpr uint8_t kTxStatusTransmitted = 2;

// Reads low byte first without a range check; the caller must make sure that at + 4 does not pass
// the end.
uint32_t getU32(const std::vector<uint8_t>& p, size_t at) {
  return p[at] | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) |
         (uint32_t{p[at + 3]} << 24);
}

// Low byte first: 0x12345678 is appended as 78 56 34 12.
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void putU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Which physical resource a started handle occupies, as the resource word of
// 0x2D reports it: first CAN, second CAN, first K-line (shared with the SCI
// of handle 7), second K-line, J1850 VPW, J1850 PWM, single-wire CAN.
struct ResourceUse {
  uint8_t handle;
  uint16_t bits;
};
// Handles that share hardware carry the same bit, so 5 and 6 together still report 0x0001. A
// handle not listed here adds nothing to the word.
constexpr std::array<ResourceUse, 11> kResourceTable{{
    {5, 0x0001}, {6, 0x0001},                // CAN, ISO 15765
    {31, 0x0002}, {28, 0x0002},              // second CAN controller
    {3, 0x0004}, {4, 0x0004}, {7, 0x0004},   // first K-line, J2610
    {30, 0x0008}, {29, 0x0008},              // second K-line
    {1, 0x0010},                             // J1850 VPW
    {2, 0x0020},                             // J1850 PWM
}};

}  // namespace

// engine stays null when no factory is set or the factory returns none; such a channel answers
// only the protocol-neutral commands.
struct Box::Channel {
  ChannelState state;
  std::unique_ptr<ProtocolEngine> engine;
};

Box::Box(BoxConfig config) : config_(std::move(config)), startUs_(plat::tickUs()) {
  progVoltage_ = config_.progVoltageMv;
  faults_.setUnplugAction([this] {
    // The same lock that setUnplugHandler takes, so the handler cannot be replaced while it runs.
    std::lock_guard l(outMu_);
    if (unplug_) unplug_();
  });
}

// The unplug action captures this box and is removed first. Engines were given a reference to the
// box too, so the channels are destroyed here, while the other members still exist.
Box::~Box() {
  faults_.setUnplugAction(nullptr);
  std::lock_guard l(stateMu_);
  stopAllChannels();
}

// One call may complete no frame, one or several; an incomplete rest waits in receiver_ for the
// next call. stateMu_ stays held throughout, so commands run one at a time and their replies are
// written from inside this call.
void Box::receive(const uint8_t* data, size_t n) {
  try {
    std::lock_guard l(stateMu_);
    receiver_.feed(data, n);
    while (auto f = receiver_.next()) {
      ++framesReceived_;
      dispatch(*f);
    }
  } catch (...) {
    // Out of memory or an engine's failure: the frame is lost, the box lives.
  }
}

void Box::onIdle() {
  try {
    std::lock_guard l(stateMu_);
    // No byte came for a while: whatever waits is a broken frame. Skip its
    // start byte and take any whole frame found behind it, until nothing is
    // left.
    while (receiver_.pending() > 0) {
      // Each round has to shrink what is pending, or the loop would not end.
      receiver_.dropStalled();
      while (auto f = receiver_.next()) {
        ++framesReceived_;
        dispatch(*f);
      }
    }
  } catch (...) {
  }
}

// The sink is called under outMu_, so once this returns the old one is no longer running and what
// it captured may be destroyed.
void Box::setSink(Sink sink) {
  std::lock_guard l(outMu_);
  sink_ = std::move(sink);
}

void Box::setUnplugHandler(UnplugHandler h) {
  std::lock_guard l(outMu_);
  unplug_ = std::move(h);
}

// Affects channels started from now on; running ones keep the engine they have.
void Box::setEngineFactory(EngineFactory f) {
  std::lock_guard l(stateMu_);
  factory_ = std::move(f);
}

BoxConfig Box::config() const {
  std::lock_guard l(stateMu_);
  return config_;
}

// The change runs under stateMu_, so a command sees the settings either before or after it, never
// half changed. A new progVoltageMv does not reach progVoltage_ until the next soft reset.
void Box::updateConfig(const std::function<void(BoxConfig&)>& change) {
  std::lock_guard l(stateMu_);
  change(config_);
}

std::vector<uint8_t> Box::startedHandles() const {
  std::lock_guard l(stateMu_);
  std::vector<uint8_t> out;
  for (const auto& [h, c] : channels_) out.push_back(h);
  return out;
}

// Empty both when the channel is not started and when the parameter was never set. GET_CONFIG
// differs here: it reports an unset parameter as 0.
std::optional<uint32_t> Box::channelConfig(uint8_t handle, uint32_t param) const {
  std::lock_guard l(stateMu_);
  auto c = channels_.find(handle);
  if (c == channels_.end()) return std::nullopt;
  auto v = c->second->state.config.find(param);
  if (v == c->second->state.config.end()) return std::nullopt;
  return v->second;
}

bool Box::channelExecuting(uint8_t handle) const {
  std::lock_guard l(stateMu_);
  auto c = channels_.find(handle);
  return c != channels_.end() && c->second->state.executing;
}

uint32_t Box::programmingPin() const {
  std::lock_guard l(stateMu_);
  return progPin_;
}

uint64_t Box::framesReceived() const {
  std::lock_guard l(stateMu_);
  return framesReceived_;
}

uint64_t Box::skippedBytes() const {
  std::lock_guard l(stateMu_);
  return receiver_.skippedBytes();
}

// Counts in units of 100 µs since construction: 25,000 µs gives 250. The 32-bit value wraps after
// about five days.
uint32_t Box::timestamp() const {
  return static_cast<uint32_t>((plat::tickUs() - startUs_) / 100);
}

void Box::sendFrame(uint8_t handle, uint8_t code, std::span<const uint8_t> payload) {
  writeOut(encodeFrame(handle, code, payload));
}

void Box::sendVehicleMessage(uint8_t handle, const VehicleMessage& msg) {
  writeOut(encodeVehicleMessage(handle, msg));
}

// The one way out for frames. outMu_ is held from planning to the last copy, so frames from
// different threads are not mixed. A plan is drawn for each frame even when no sink is set, so
// planned faults are used up then as well.
void Box::writeOut(std::vector<uint8_t> frame) {
  std::lock_guard l(outMu_);
  Faults::Plan plan = faults_.planNextFrame();
  if (plan.send) {
    // Sleeps with outMu_ held, so later frames wait behind this one and keep their order.
    if (plan.delayMs) plat::sleepUnscaled(plan.delayMs);
    if (plan.corrupt && !frame.empty()) {
      // An offset past the end hits the last byte: offset 100 in a 10-byte frame changes byte 9.
      const size_t at = plan.corruptOffset < frame.size() ? plan.corruptOffset : frame.size() - 1;
      frame[at] ^= plan.corruptMask;
    }
    if (sink_) {
      // Garbage goes in a sink call of its own ahead of the frame, once, however many copies
      // follow.
      if (!plan.garbage.empty()) sink_(plan.garbage);
      for (uint32_t i = 0; i < plan.copies; ++i) sink_(frame);
    }
  }
  // Outside the send branch, so a suppressed frame can still be followed by the unplug.
  if (plan.unplugAfter && unplug_) unplug_();
}

void Box::answer(uint8_t handle, uint8_t code, std::span<const uint8_t> payload) {
  sendFrame(handle, code, payload);
}

void Box::answerByte(uint8_t handle, uint8_t code, uint8_t value) {
  const uint8_t b[1] = {value};
  sendFrame(handle, code, b);
}

// Handle 0 cannot clash with a channel, because startProtocol refuses it.
void Box::dispatch(const Frame& f) {
  if (f.handle == 0)
    deviceCommand(f);
  else
    channelCommand(f);
}

// ---- device level ---------------------------------------------------------

void Box::deviceCommand(const Frame& f) {
  // Most cases only fill out, and the answer at the end sends it under the command's own code.
  // startProtocol returns early because it answers for itself.
  std::vector<uint8_t> out;
  switch (f.code) {
    case code::kGetDeviceObject:
      out = {config_.revision, config_.boardNumber};
      break;
    case code::kGetFirmwareVersion:
      out.assign(config_.firmwareVersion.begin(), config_.firmwareVersion.end());
      out.push_back(0);
      break;
    case code::kStatusPoll:
      out = {1};  // the box is alive (also the network reachability probe)
      break;
    case code::kReadVbatt:
      putU32(out, config_.vbattMv);
      break;
    case code::kReadProgVoltage:
      // The voltage as last set by command, not the configured start value.
      putU32(out, progVoltage_);
      break;
    case code::kReadVbattPin1:
      putU32(out, config_.vbattPin1);
      break;
    case code::kStartProtocol:
      startProtocol(f);
      return;
    case code::kStopProtocol: {
      uint8_t stopped = 0;
      // A payload of the wrong size or a handle that is not started answers 0. Erasing destroys
      // the engine and the channel's state, so a later start begins with empty settings.
      if (f.payload.size() == 1) {
        auto c = channels_.find(f.payload[0]);
        if (c != channels_.end()) {
          channels_.erase(c);
          stopped = 1;
        }
      }
      out = {stopped};
      break;
    }
    case code::kSetProgVoltage: {
      uint8_t done = 0;
      if (f.payload.size() == 8 && !config_.refuseProgVoltage) {
        const uint32_t pin = getU32(f.payload, 0);
        const uint32_t mv = getU32(f.payload, 4);
        // 0xFFFFFFFF gives voltage 0 and pin 0; 0xFFFFFFFE also gives voltage 0 but keeps the pin,
        // which is still in use as a short to ground. Any other value, such as 18000, is stored as
        // the voltage on that pin. A refused or wrongly sized request changes nothing.
        const bool off = mv == kVoltageOff || mv == kShortToGround;
        progPin_ = mv == kVoltageOff ? 0 : pin;
        progVoltage_ = off ? 0 : mv;
        done = 1;
      }
      out = {done};
      break;
    }
    case code::kSetSerialBlockSize:
      if (f.payload.size() == 1) config_.serialBlockSize = f.payload[0];
      out = {static_cast<uint8_t>(f.payload.size() == 1 ? 1 : 0)};
      break;
    case code::kGetSerialBlockSize:
      out = {config_.serialBlockSize};
      break;
    case code::kSoftReset:
      // Stops channels and restores pin and voltage; other settings in config_, such as the serial
      // block size, stay as they were.
      stopAllChannels();
      progPin_ = 0;
      progVoltage_ = config_.progVoltageMv;
      out = {1};
      break;
    case code::kSelftest: {
      // A recognisable pattern: byte i is (test number + i) mod 256.
      const uint32_t number = f.payload.size() >= 4 ? getU32(f.payload, 0) : 0;
      // With test number 5 the data starts 05 06 07 and byte 251 is 00. A payload shorter than
      // four bytes counts as test number 0.
      out.resize(kSelftestSize);
      for (size_t i = 0; i < kSelftestSize; ++i) out[i] = static_cast<uint8_t>(number + i);
      break;
    }
    case code::kGetTraceInfo:
      out.push_back(config_.traceInfoCode);
      // Code 0 is sent alone, as a one-byte answer without text or terminator.
      if (config_.traceInfoCode != 0) {
        out.insert(out.end(), config_.traceInfoText.begin(), config_.traceInfoText.end());
        out.push_back(0);
      }
      break;
    case code::kGetUsedResources:
      putU16(out, resourceWord());
      putU16(out, config_.usedResources2);
      break;
    default:
      out = {0};  // unknown command: answered, with failure
      break;
  }
  answer(0, f.code, out);
}

// Expects one byte of handle, four of connect flags and one for the switched pin. Every path sends
// exactly one result byte, and only result 1 leaves a channel in channels_.
void Box::startProtocol(const Frame& f) {
  if (f.payload.size() != 6 || f.payload[0] == 0) {
    answerByte(0, code::kStartProtocol, 0);
    return;
  }
  ChannelInfo info;
  info.handle = f.payload[0];
  info.connectFlags = getU32(f.payload, 1);
  info.pinSwitched = f.payload[5] != 0;
  info.boardNumber = config_.boardNumber;
  info.revision = config_.revision;

  uint8_t result = 1;
  // A handle already in use is reported ahead of a configured failure. A startResults entry of 1
  // acts as if there were none.
  if (channels_.count(info.handle)) {
    result = 4;  // protocol already in use
  } else if (auto r = config_.startResults.find(info.handle);
             r != config_.startResults.end() && r->second != 1) {
    result = r->second;
  } else {
    auto ch = std::make_unique<Channel>();
    ch->state.info = info;
    // The factory may overwrite result. If it is then no longer 1, the new channel and its engine
    // are destroyed when ch goes out of scope.
    if (factory_) ch->engine = factory_(info, *this, &result);
    if (result == 1) channels_.emplace(info.handle, std::move(ch));
  }
  answerByte(0, code::kStartProtocol, result);
}

void Box::stopAllChannels() { channels_.clear(); }

// Starts from the configured word and adds the bits of each started channel. With handles 3 and 5
// started and a configured word of 0, the result is 0x0005.
uint16_t Box::resourceWord() const {
  uint16_t word = config_.usedResources;
  for (const auto& [h, c] : channels_) {
    if (c->engine) {
      if (auto bits = c->engine->resourceBits()) {
        // An engine that reports bits replaces the table entry, even when it reports 0; the table
        // serves only when it reports none.
        word |= *bits;
        continue;
      }
    }
    for (const auto& use : kResourceTable)
      if (use.handle == h) word |= use.bits;
  }
  return word;
}

// ---- channel level --------------------------------------------------------

namespace {

using ChannelOp = uint8_t (*)(ChannelState&, const Frame&);  // returns Data[0]

uint8_t opSetConfig(ChannelState& s, const Frame& f) {
  // Checked before the first write, so a malformed payload changes no parameter. Each 8 bytes hold
  // a parameter number and its value; a parameter given twice keeps the last value.
  if (f.payload.empty() || f.payload.size() % 8 != 0) return 2;  // value out of range
  for (size_t i = 0; i < f.payload.size(); i += 8)
    s.config[getU32(f.payload, i)] = getU32(f.payload, i + 4);
  return 1;
}
// Changes nothing in the channel state and reports success; an engine that keeps buffers has to
// handle the clear commands itself.
uint8_t opClear(ChannelState&, const Frame&) { return 1; }
uint8_t opClearPeriodic(ChannelState& s, const Frame&) { s.periodic.clear(); return 1; }
// Forgets the separately sent pattern, mask and flow control parts along with the filters.
uint8_t opClearFilters(ChannelState& s, const Frame&) {
  s.filters.clear();
  s.filterParts.clear();
  return 1;
}
// The first payload byte is the message's id. The payload is stored whole, id included, and a
// second start with the same id replaces the first.
uint8_t opStartPeriodic(ChannelState& s, const Frame& f) {
  if (f.payload.empty()) return 0;
  s.periodic[f.payload[0]] = f.payload;
  return 1;
}
// An id that is not present also answers 1; only an empty payload fails.
uint8_t opStopPeriodic(ChannelState& s, const Frame& f) {
  if (f.payload.empty()) return 0;
  s.periodic.erase(f.payload[0]);
  return 1;
}
uint8_t opEnableFilter(ChannelState& s, const Frame& f) {
  if (f.payload.empty()) return 0;
  s.filters[f.payload[0]] = f.payload;
  return 1;
}
// Removes only the filter with this id; the parts in filterParts stay.
uint8_t opStopFilter(ChannelState& s, const Frame& f) {
  if (f.payload.empty()) return 0;
  s.filters.erase(f.payload[0]);
  return 1;
}
// Keyed by command code, so pattern, mask and flow control each keep their latest payload side by
// side.
uint8_t opFilterPart(ChannelState& s, const Frame& f) {
  s.filterParts[f.code] = f.payload;
  return 1;
}
uint8_t opExecProtocol(ChannelState& s, const Frame&) {
  s.executing = true;
  return 1;
}
uint8_t opTxStatus(ChannelState&, const Frame&) { return kTxStatusTransmitted; }

// Pairs a command code with its operation. channelCommand searches the table in order, so a code
// must appear only once to be served.
struct ChannelEntry {
  uint8_t code;
  ChannelOp op;
};
// The protocol-neutral channel commands; each answers DataSize 1 with the
// operation's result. GET_CONFIG and the receive poll are handled apart.
constexpr std::array<ChannelEntry, 14> kChannelTable{{
    {code::kStatusPoll, opTxStatus},
    {code::kSetConfig, opSetConfig},
    {code::kClearTxBuffer, opClear},
    {code::kClearRxBuffer, opClear},
    {code::kClearPeriodicMsgs, opClearPeriodic},
    {code::kClearMsgFilters, opClearFilters},
    {code::kStartPeriodic, opStartPeriodic},
    {code::kStopPeriodic, opStopPeriodic},
    {code::kEnableFilter, opEnableFilter},
    {code::kStopFilter, opStopFilter},
    {code::kFilterPattern, opFilterPart},
    {code::kFilterMask, opFilterPart},
    {code::kFlowControlMsg, opFilterPart},
    {code::kExecProtocol, opExecProtocol},
}};

}  // namespace

// Finds the channel, lets its engine try first, then falls back to GET_CONFIG and the table.
// Replies carry f.handle, so a raw command on handle 5 served by channel 6 is answered on 5.
void Box::channelCommand(const Frame& f) {
  auto c = channels_.find(f.handle);
  // Raw CAN traffic of an ISO 15765 channel comes on the handle of its raw
  // protocol (5 for 6, 11 for 12, 31 for 28), as the PC routes answers back.
  constexpr std::array<std::pair<uint8_t, uint8_t>, 3> kRawHandles{{{5, 6}, {11, 12}, {31, 28}}};
  // The alias applies only when the raw handle has no channel of its own: with both 5 and 6
  // started, handle 5 stays with channel 5.
  for (const auto& [raw, iso] : kRawHandles)
    if (c == channels_.end() && f.handle == raw) c = channels_.find(iso);
  if (c == channels_.end()) {
    // A command for a channel that is not started answers 0, but a receive poll stays unanswered,
    // as it does on a channel with nothing to deliver.
    if (f.code != code::kReceivePoll) answerByte(f.handle, f.code, 0);
    return;
  }
  Channel& ch = *c->second;
  if (ch.engine && ch.engine->onCommand(f, ch.state, *this) == ProtocolEngine::Outcome::Handled)
    return;
  if (f.code == code::kReceivePoll) return;  // nothing held back: no answer
  if (f.code == code::kGetConfig) {
    if (f.payload.empty() || f.payload.size() % 8 != 0) {
      answerByte(f.handle, f.code, 0);
      return;
    }
    std::vector<uint8_t> out;
    out.reserve(f.payload.size());
    // The request uses the same 8-byte entries as SET_CONFIG, but its value halves are ignored.
    // The reply has the same size and order, with 0 for a parameter that was never set.
    for (size_t i = 0; i < f.payload.size(); i += 8) {
      const uint32_t param = getU32(f.payload, i);
      auto v = ch.state.config.find(param);
      putU32(out, param);
      putU32(out, v == ch.state.config.end() ? 0 : v->second);
    }
    answer(f.handle, f.code, out);
    return;
  }
  for (const auto& e : kChannelTable) {
    if (e.code == f.code) {
      answerByte(f.handle, f.code, e.op(ch.state, f));
      return;
    }
  }
  answerByte(f.handle, f.code, 0);  // protocol-specific without an engine
}

}  // namespace boxsim
