#include "can/can_channel.h"

#include <algorithm>
#include <array>

#include "boxsim/codes.h"

namespace boxsim::can {

namespace {

// Configuration parameters the firmware owns (J2534 identifiers).
namespace param {
constexpr uint32_t kDataRate = 0x01;
constexpr uint32_t kLoopback = 0x03;
constexpr uint32_t kBitSamplePoint = 0x17;
constexpr uint32_t kSyncJumpWidth = 0x18;
constexpr uint32_t kIsoBs = 0x1E;
constexpr uint32_t kIsoStmin = 0x1F;
constexpr uint32_t kBsTx = 0x22;
constexpr uint32_t kStminTx = 0x23;
constexpr uint32_t kWftMax = 0x25;
constexpr uint32_t kPadByte = 0x10001;  // vendor parameter: the padding byte
constexpr uint32_t kMixedFormat = 0x8000;
constexpr uint32_t kJ1962Pins = 0x8001;
constexpr uint32_t kSwcHsDataRate = 0x8010;
constexpr uint32_t kSwcSpeedChange = 0x8011;
constexpr uint32_t kSwcResSwitch = 0x8012;
}  // namespace param

// SET_CONFIG answers.
constexpr uint8_t kConfigOk = 1;
constexpr uint8_t kConfigOutOfRange = 2;
constexpr uint8_t kConfigPinInvalid = 3;
// Transmit answers.
constexpr uint8_t kTxTaken = 1;
constexpr uint8_t kTxBufferFull = 2;
// Transmit status poll answers.
constexpr uint8_t kTxInProgress = 0;
constexpr uint8_t kTxTransmitted = 2;
constexpr uint8_t kTxFailed = 0xFF;
// Flags byte of a raw CAN transmit.
constexpr uint8_t kRawFlag29Bit = 0x40;
constexpr uint8_t kRawFlagBlocking = 0x80;
constexpr uint8_t kRawFlagHighVoltage = 0x04;  // single-wire CAN wake-up
// Status byte of a vehicle message.
constexpr uint8_t kStatusEcho = 0x01;
constexpr uint8_t kStatusRawOnIso = 0x10;
// Controller mode (0x2B) in which the channel only listens.
constexpr uint8_t kModeListenOnly = 1;
// The controller's rate before the PC sets one.
constexpr uint32_t kDefaultRate = 500000;
constexpr uint32_t kSingleWireRate = 33333;

struct ParamRule {
  uint32_t id;
  uint32_t min, max;
  bool alsoFFFF;  // 0xFFFF is a further accepted value
  bool isoOnly;
  uint32_t initial;
};
constexpr std::array<ParamRule, 14> kParams{{
    {param::kDataRate, 5000, 1000000, false, false, 500000},
    {param::kLoopback, 0, 1, false, false, 0},
    {param::kBitSamplePoint, 0, 100, false, false, 80},
    {param::kSyncJumpWidth, 0, 100, false, false, 15},
    {param::kIsoBs, 0, 255, false, true, 0},
    {param::kIsoStmin, 0, 255, false, true, 0},
    {param::kBsTx, 0, 255, true, true, 0xFFFF},
    {param::kStminTx, 0, 255, true, true, 0xFFFF},
    {param::kWftMax, 0, 255, false, true, 0},
    {param::kPadByte, 0, 255, false, true, 0},
    {param::kMixedFormat, 0, 2, false, true, 0},
    {param::kSwcHsDataRate, 5000, 1000000, false, false, 83333},
    {param::kSwcSpeedChange, 0, 1, false, false, 0},
    {param::kSwcResSwitch, 0, 2, false, false, 0},
}};

const ParamRule* findRule(uint32_t id, ChannelKind kind) {
  for (const auto& r : kParams)
    if (r.id == id && (!r.isoOnly || kind == ChannelKind::Iso15765)) return &r;
  return nullptr;
}

// J1962_PINS: 0 (none) or two different connector pins 1..16 in bits 0-7 and
// 8-15, neither of them a ground pin (4, 5). Single-wire CAN has one wire,
// on pin 1: 0x0100.
constexpr uint32_t kSingleWirePins = 0x0100;
bool validPins(uint32_t v, bool singleWire) {
  if (v == 0) return true;
  if (singleWire) return v == kSingleWirePins;
  const uint32_t a = v & 0xFF, b = (v >> 8) & 0xFF;
  auto ok = [](uint32_t p) { return p >= 1 && p <= 16 && p != 4 && p != 5; };
  return (v >> 16) == 0 && ok(a) && ok(b) && a != b;
}

uint32_t le32(const std::vector<uint8_t>& p, size_t at) {
  return getLe32(std::span<const uint8_t>(p).subspan(at, 4));
}

}  // namespace

const CanChannel::Command CanChannel::kCommands[] = {
    {code::kTransmit, &CanChannel::cmdTransmit},
    {code::kReceivePoll, &CanChannel::cmdReceivePoll},
    {code::kStatusPoll, &CanChannel::cmdTxStatus},
    {code::kSetConfig, &CanChannel::cmdSetConfig},
    {code::kGetConfig, &CanChannel::cmdGetConfig},
    {code::kClearTxBuffer, &CanChannel::cmdClearTx},
    {code::kClearRxBuffer, &CanChannel::cmdClearRx},
    {code::kClearPeriodicMsgs, &CanChannel::cmdClearPeriodic},
    {code::kClearMsgFilters, &CanChannel::cmdClearFilters},
    {code::kStartPeriodic, &CanChannel::cmdStartPeriodic},
    {code::kStopPeriodic, &CanChannel::cmdStopPeriodic},
    {code::kFilterPattern, &CanChannel::cmdFilterPart},
    {code::kFilterMask, &CanChannel::cmdFilterPart},
    {code::kFlowControlMsg, &CanChannel::cmdFilterPart},
    {code::kEnableFilter, &CanChannel::cmdEnableFilter},
    {code::kStopFilter, &CanChannel::cmdStopFilter},
    {code::kSelectPhysicalLayer, &CanChannel::cmdSelectPhysical},
    {code::kSetBitTiming, &CanChannel::cmdSetBitTiming},
    {code::kSetControllerMode, &CanChannel::cmdSetMode},
    {code::kReadErrorRegisters, &CanChannel::cmdReadErrors},
    {code::kSwitchSwcSpeed, &CanChannel::cmdSwitchSwc},
};

CanChannel::CanChannel(const ChannelInfo& info, ChannelKind kind, std::shared_ptr<CanBus> bus,
                       BoxOutput& out, IdLayout layout, std::shared_ptr<CanFaults> faults)
    : info_(info), kind_(kind), bus_(std::move(bus)), out_(out), layout_(layout),
      faults_(std::move(faults)) {
  for (const auto& r : kParams)
    if (!r.isoOnly || kind_ == ChannelKind::Iso15765) params_[r.id] = r.initial;
  // The controller starts at the firmware's rate, whatever the vehicle runs:
  // the PC sets the rate it wants when it connects.
  params_[param::kDataRate] = singleWire() ? kSingleWireRate : kDefaultRate;
  params_[param::kJ1962Pins] = 0;
  if (kind_ == ChannelKind::Iso15765) {
    sender_ = std::make_unique<IsoTpSender>(
        senderOps(),
        [this](bool ok, const std::string&) { isoMessageDone(ok); });
  }
  bus_->attach(this);
  bus_->setNodeRate(this, params_[param::kDataRate]);
}

CanChannel::~CanChannel() {
  bus_->detach(this);  // no callback or timer of ours runs after this
}

ProtocolEngine::Outcome CanChannel::onCommand(const Frame& f, ChannelState& s, BoxOutput&) {
  std::lock_guard l(mu_);
  for (const auto& c : kCommands) {
    if (c.code == f.code) {
      (this->*c.handler)(f, s);
      return Outcome::Handled;
    }
  }
  return Outcome::NotHandled;  // ExecProtocol and whatever is protocol-neutral
}

void CanChannel::answer(const Frame& f, std::span<const uint8_t> payload) {
  out_.sendFrame(f.handle, f.code, payload);
}

void CanChannel::answerByte(const Frame& f, uint8_t value) {
  const uint8_t b[1] = {value};
  out_.sendFrame(f.handle, f.code, b);
}

void CanChannel::sendMessage(uint8_t status, std::vector<uint8_t> data) {
  VehicleMessage m;
  m.status = status;
  m.timestamp = out_.timestamp();
  m.secondTimestamp = m.timestamp;
  m.data = std::move(data);
  out_.sendVehicleMessage(info_.handle, m);
}

uint32_t CanChannel::param(uint32_t id) const {
  auto p = params_.find(id);
  return p == params_.end() ? 0 : p->second;
}

// ---- transmit -------------------------------------------------------------

bool CanChannel::rawCommand(const Frame& f) const {
  // An ISO 15765 channel gets raw CAN traffic on the handle of its raw CAN
  // protocol (5 for 6, 31 for 28, 11 for 12).
  return kind_ == ChannelKind::RawCan || f.handle != info_.handle;
}

size_t CanChannel::pendingTx() const { return inFlight_.size() + isoQueue_.size(); }

void CanChannel::cmdTransmit(const Frame& f, ChannelState&) {
  uint32_t full = faults_->txBufferFullAnswers.load();
  while (full > 0 && !faults_->txBufferFullAnswers.compare_exchange_weak(full, full - 1)) {
  }
  if (full > 0 || pendingTx() >= kTxCapacity) {
    answerByte(f, kTxBufferFull);
    return;
  }
  // Listen-only mode sends nothing; a bus-off controller neither.
  if (mode_ == kModeListenOnly || busOff()) {
    answerByte(f, 0);
    return;
  }
  if (!rawCommand(f)) {
    isoTransmit(f);
    return;
  }
  if (kind_ == ChannelKind::Iso15765 && param(param::kMixedFormat) == 0) {
    answerByte(f, 0);  // raw CAN on an ISO 15765 channel needs mixed format
    return;
  }
  uint8_t flags = 0;
  auto frame = decodeRawFrame(f.payload, &flags);
  if (!frame) {
    answerByte(f, 0);
    return;
  }
  frame->highVoltage = singleWire() && (flags & kRawFlagHighVoltage) != 0;
  InFlight tag = InFlight::of(InFlight::Origin::Transmit);
  tag.blocking = (flags & kRawFlagBlocking) != 0;
  if (tag.blocking) {
    blocking_ = BlockingTx::Pending;
    tag.ticket = ++blockingTicket_;
  }
  tag.echo = param(param::kLoopback) != 0;
  tag.echoStatus = static_cast<uint8_t>(kStatusEcho | (kind_ == ChannelKind::Iso15765 ? kStatusRawOnIso : 0));
  tag.echoData = rawRecord(*frame);
  queueFrame(*frame, std::move(tag));
  answerByte(f, kTxTaken);
}

// flags byte, 4 identifier bytes, 0..8 data bytes, trailer byte.
std::optional<CanFrame> CanChannel::decodeRawFrame(std::span<const uint8_t> p, uint8_t* flags) const {
  if (p.size() < 6 || p.size() > 14) return std::nullopt;
  *flags = p[0];
  const bool extended = (p[0] & kRawFlag29Bit) != 0 || (p.back() & 0x80) != 0;
  return CanFrame::make(getId(p.subspan(1, 4), extended, layout_), extended,
                        p.subspan(5, p.size() - 6));
}

// Record of a received or echoed raw frame: identifier in the board's layout,
// data bytes, trailer (0x80 for 29-bit OR the data length).
std::vector<uint8_t> CanChannel::rawRecord(const CanFrame& frame) const {
  std::vector<uint8_t> r;
  r.reserve(13);
  putId(r, frame.id, frame.extended, layout_);
  r.insert(r.end(), frame.data.begin(), frame.data.begin() + frame.len);
  r.push_back(static_cast<uint8_t>((frame.extended ? 0x80 : 0) | frame.len));
  return r;
}

void CanChannel::queueFrame(const CanFrame& frame, InFlight tag) {
  inFlight_.push_back(std::move(tag));
  bus_->transmit(this, frame);
}

void CanChannel::onCanTransmitted(const CanFrame&) {
  std::lock_guard l(mu_);
  if (inFlight_.empty()) return;  // cleared meanwhile
  InFlight tag = std::move(inFlight_.front());
  inFlight_.pop_front();
  if (tag.echo) sendMessage(tag.echoStatus, std::move(tag.echoData));
  if (tag.blocking && tag.ticket == blockingTicket_ && blocking_ == BlockingTx::Pending) {
    blocking_ = BlockingTx::Sent;
  }
  if (tag.origin == InFlight::Origin::IsoSegment && sender_) sender_->onTransmitted();
}

bool CanChannel::busOff() const {
  return bus_->errorState(const_cast<CanChannel*>(this)).mode() == CanErrorState::Mode::BusOff;
}

void CanChannel::onCanBusOff() {
  std::lock_guard l(mu_);
  // The controller dropped every frame it held: nothing waits any more.
  inFlight_.clear();
  if (blocking_ == BlockingTx::Pending) blocking_ = BlockingTx::Failed;
  if (sender_) sender_->abort();
  isoQueue_.clear();
}

void CanChannel::cmdReceivePoll(const Frame&, ChannelState&) {
  // Received messages go out as they arrive; nothing is held back to poll.
}

void CanChannel::cmdTxStatus(const Frame& f, ChannelState&) {
  uint8_t status = kTxTransmitted;
  if (blocking_ == BlockingTx::Pending) status = kTxInProgress;
  if (blocking_ == BlockingTx::Failed) status = kTxFailed;
  if (blocking_ != BlockingTx::Pending) blocking_ = BlockingTx::None;
  answerByte(f, status);
}

// ---- receive --------------------------------------------------------------

void CanChannel::onCanFrame(const CanFrame& frame) {
  std::lock_guard l(mu_);
  if (kind_ == ChannelKind::RawCan) {
    if (passesRawFilters(frame)) deliverRaw(frame);
    return;
  }
  bool transport = false;
  for (auto& [index, ff] : flowFilters_) {
    if (ff.enabled && matches(ff, frame)) {
      transport = true;
      isoReceive(index, ff, frame);
      break;
    }
  }
  const uint32_t mixed = param(param::kMixedFormat);
  if (mixed != 0 && (!transport || mixed == 2) && passesRawFilters(frame)) deliverRaw(frame);
}

bool CanChannel::passesRawFilters(const CanFrame& frame) const {
  auto match = [&](const RawFilter& rf) {
    if (rf.extended != frame.extended) return false;
    if ((frame.id & rf.maskId) != (rf.patternId & rf.maskId)) return false;
    if (rf.mask.size() > frame.len) return false;
    for (size_t i = 0; i < rf.mask.size(); ++i)
      if ((frame.data[i] & rf.mask[i]) != (rf.pattern[i] & rf.mask[i])) return false;
    return true;
  };
  bool pass = false;
  for (const auto& [index, rf] : rawFilters_) {
    if (rf.type == 0 || !match(rf)) continue;
    if (rf.type == 2) return false;
    pass = true;
  }
  return pass;
}

void CanChannel::deliverRaw(const CanFrame& frame) {
  sendMessage(kind_ == ChannelKind::Iso15765 ? kStatusRawOnIso : 0, rawRecord(frame));
}

// ---- filters --------------------------------------------------------------

void CanChannel::cmdFilterPart(const Frame& f, ChannelState&) {
  const auto& p = f.payload;
  const bool raw = kind_ == ChannelKind::RawCan || (!p.empty() && (p[0] & 0x80) != 0);
  if (!raw) {
    // Flow-control filter part: index, 3, flags, identifier (LE), [address].
    // Success is status 0 here.
    if (p.size() != 7 && p.size() != 8) {
      answerByte(f, 1);
      return;
    }
    FlowPart part{p[2], le32(p, 3), std::nullopt};
    if (p.size() == 8) part.address = p[7];
    FlowFilter& ff = flowFilters_[p[0]];
    if (ff.enabled) {  // a filter in use is replaced as a whole
      if (ff.receiver) ff.receiver->abort();
      ff = FlowFilter{};
    }
    if (f.code == code::kFilterPattern) ff.pattern = part;
    if (f.code == code::kFilterMask) ff.mask = part;
    if (f.code == code::kFlowControlMsg) ff.flowControl = part;
    answerByte(f, 0);
    return;
  }
  // Raw pattern or mask: index, flags / 0x80, 4 identifier bytes, data bytes.
  if (f.code == code::kFlowControlMsg || p.size() < 6 || p.size() > 14) {
    answerByte(f, 0);
    return;
  }
  RawFilter& rf = rawFilters_[p[0]];
  const std::span<const uint8_t> id(p.data() + 2, 4);
  std::vector<uint8_t> rest(p.begin() + 6, p.end());
  if (f.code == code::kFilterPattern) {
    rf.extended = (p[1] & 0x80) != 0;
    rf.patternId = getId(id, rf.extended, layout_);
    rf.pattern = std::move(rest);
    rf.havePattern = true;
  } else {
    // The plain layout sends the mask bytes as they are (upper bits of an
    // 11-bit mask set); the controller layout encodes them like an identifier.
    rf.maskId = layout_ == IdLayout::Plain ? getLe32(id) : getId(id, rf.extended, layout_);
    rf.mask = std::move(rest);
    rf.haveMask = true;
  }
  rf.type = 0;  // enabled again by 0x17
  answerByte(f, 1);
}

void CanChannel::cmdEnableFilter(const Frame& f, ChannelState&) {
  const auto& p = f.payload;
  if (p.size() != 2) {
    answerByte(f, 0);
    return;
  }
  const bool raw = kind_ == ChannelKind::RawCan || (p[0] & 0x80) != 0;
  if (raw) {
    auto rf = rawFilters_.find(p[0]);
    if (rf == rawFilters_.end() || !rf->second.havePattern || !rf->second.haveMask ||
        (p[1] != 1 && p[1] != 2)) {
      answerByte(f, 0);
      return;
    }
    // The pattern is compared over the mask's length.
    rf->second.pattern.resize(rf->second.mask.size(), 0);
    rf->second.type = p[1];
    answerByte(f, 1);
    return;
  }
  auto ff = flowFilters_.find(p[0]);
  if (p[1] != 3 || ff == flowFilters_.end() || !ff->second.pattern || !ff->second.mask ||
      !ff->second.flowControl) {
    answerByte(f, 0);
    return;
  }
  ff->second.enabled = true;
  answerByte(f, 1);
}

void CanChannel::cmdStopFilter(const Frame& f, ChannelState&) {
  const auto& p = f.payload;
  if (p.size() != 1) {
    answerByte(f, 0);
    return;
  }
  const bool raw = kind_ == ChannelKind::RawCan || (p[0] & 0x80) != 0;
  size_t erased = 0;
  if (raw) {
    erased = rawFilters_.erase(p[0]);
  } else if (auto ff = flowFilters_.find(p[0]); ff != flowFilters_.end()) {
    if (ff->second.receiver) ff->second.receiver->abort();
    flowFilters_.erase(ff);
    erased = 1;
  }
  answerByte(f, erased ? 1 : 0);
}

void CanChannel::cmdClearFilters(const Frame& f, ChannelState&) {
  rawFilters_.clear();
  clearFlowFilters();
  answerByte(f, 1);
}

// ---- periodic messages ----------------------------------------------------

void CanChannel::cmdStartPeriodic(const Frame& f, ChannelState&) {
  const auto& p = f.payload;
  if (p.size() < 3) {
    answerByte(f, 0);
    return;
  }
  Periodic per;
  per.intervalMs = p[1] | (uint32_t{p[2]} << 8);
  const std::span<const uint8_t> rest = std::span<const uint8_t>(p).subspan(3);
  if (rawCommand(f)) {
    uint8_t flags = 0;
    // The raw layout is the transmit's without its flags byte: prepend one.
    std::vector<uint8_t> t{0};
    t.insert(t.end(), rest.begin(), rest.end());
    auto frame = decodeRawFrame(t, &flags);
    if (!frame) {
      answerByte(f, 0);
      return;
    }
    per.frame = *frame;
    per.tag.origin = InFlight::Origin::Periodic;
    per.tag.echo = param(param::kLoopback) != 0;
    per.tag.echoStatus =
        static_cast<uint8_t>(kStatusEcho | (kind_ == ChannelKind::Iso15765 ? kStatusRawOnIso : 0));
    per.tag.echoData = rawRecord(per.frame);
  } else {
    // 16-bit zero, flags, identifier (LE), [address], data: one single frame.
    if (rest.size() < 7) {
      answerByte(f, 0);
      return;
    }
    const uint8_t flags = rest[2];
    const bool extended = (flags & 0x80) != 0, addressed = (flags & 0x40) != 0;
    const uint32_t id = getLe32(rest.subspan(3, 4)) & (extended ? 0x1FFFFFFF : 0x7FF);
    std::span<const uint8_t> data = rest.subspan(7);
    std::optional<uint8_t> address;
    if (addressed) {
      if (data.empty()) {
        answerByte(f, 0);
        return;
      }
      address = data[0];
      data = data.subspan(1);
    }
    if (data.empty() || data.size() > isotp::frameRoom(addressed) - 1u) {
      answerByte(f, 0);
      return;
    }
    std::vector<uint8_t> bytes;
    if (address) bytes.push_back(*address);
    bytes.push_back(static_cast<uint8_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (flags & 0x10) bytes.resize(8, static_cast<uint8_t>(param(param::kPadByte)));
    per.frame = CanFrame::make(id, extended, bytes);
    per.tag.origin = InFlight::Origin::Periodic;
    per.tag.echo = param(param::kLoopback) != 0;
    per.tag.echoStatus = static_cast<uint8_t>(kStatusEcho | isoStatusBits(flags));
    per.tag.echoData = isoRecord(id, address, data, true, extended);
  }
  if (per.intervalMs == 0) {
    answerByte(f, 0);
    return;
  }
  const uint8_t slot = p[0];
  if (auto old = periodic_.find(slot); old != periodic_.end()) bus_->cancel(old->second.timer);
  per.due = std::chrono::steady_clock::now();
  periodic_[slot] = std::move(per);
  firePeriodic(slot);  // first one at once, then every interval
  answerByte(f, 1);
}

void CanChannel::firePeriodic(uint8_t slot) {
  auto it = periodic_.find(slot);
  if (it == periodic_.end()) return;
  Periodic& per = it->second;
  queueFrame(per.frame, per.tag);
  // Due times advance by the interval, so the rate does not drift.
  per.due += std::chrono::milliseconds(per.intervalMs);
  const auto now = std::chrono::steady_clock::now();
  if (per.due < now) per.due = now;
  const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(per.due - now).count();
  per.timer = bus_->schedule(this, static_cast<uint32_t>(delay), [this, slot] {
    std::lock_guard l(mu_);
    firePeriodic(slot);
  });
}

void CanChannel::cmdStopPeriodic(const Frame& f, ChannelState&) {
  if (f.payload.size() != 1) {
    answerByte(f, 0);
    return;
  }
  auto it = periodic_.find(f.payload[0]);
  if (it == periodic_.end()) {
    answerByte(f, 0);
    return;
  }
  bus_->cancel(it->second.timer);
  periodic_.erase(it);
  answerByte(f, 1);
}

void CanChannel::stopAllPeriodic() {
  for (auto& [slot, per] : periodic_) bus_->cancel(per.timer);
  periodic_.clear();
}

void CanChannel::cmdClearPeriodic(const Frame& f, ChannelState&) {
  stopAllPeriodic();
  answerByte(f, 1);
}

// ---- buffers --------------------------------------------------------------

void CanChannel::cmdClearTx(const Frame& f, ChannelState&) {
  // Messages not yet started are dropped; frames already handed to the bus
  // controller still go out.
  if (!isoQueue_.empty()) {
    IsoMessage current = std::move(isoQueue_.front());
    isoQueue_.clear();
    if (sender_ && sender_->busy()) isoQueue_.push_back(std::move(current));
  }
  answerByte(f, 1);
}

void CanChannel::cmdClearRx(const Frame& f, ChannelState&) {
  // Received messages are never held in the box.
  answerByte(f, 1);
}

// ---- configuration --------------------------------------------------------

void CanChannel::cmdSetConfig(const Frame& f, ChannelState& s) {
  const auto& p = f.payload;
  if (p.empty() || p.size() % 8 != 0) {
    answerByte(f, kConfigOutOfRange);
    return;
  }
  // All or nothing: every pair is checked before any is applied.
  for (size_t i = 0; i < p.size(); i += 8) {
    const uint32_t id = le32(p, i), value = le32(p, i + 4);
    if (id == param::kJ1962Pins) {
      if (!validPins(value, singleWire())) {
        answerByte(f, kConfigPinInvalid);
        return;
      }
      continue;
    }
    const ParamRule* rule = findRule(id, kind_);
    if (!rule || !((value >= rule->min && value <= rule->max) || (rule->alsoFFFF && value == 0xFFFF))) {
      answerByte(f, kConfigOutOfRange);
      return;
    }
  }
  for (size_t i = 0; i < p.size(); i += 8) {
    const uint32_t id = le32(p, i), value = le32(p, i + 4);
    params_[id] = value;
    s.config[id] = value;
    if (id == param::kDataRate) {
      // Only this controller changes its rate; setting it re-initialises
      // the controller (out of bus-off, counters cleared).
      bus_->setNodeRate(this, value);
      bus_->recover(this);
    }
  }
  answerByte(f, kConfigOk);
}

void CanChannel::cmdGetConfig(const Frame& f, ChannelState&) {
  const auto& p = f.payload;
  if (p.empty() || p.size() % 8 != 0) {
    answerByte(f, 0);
    return;
  }
  std::vector<uint8_t> out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); i += 8) {
    const uint32_t id = le32(p, i);
    putLe32(out, id);
    putLe32(out, id == param::kDataRate ? bus_->nodeRate(this) : param(id));
  }
  answer(f, out);
}

// ---- CAN controller I/O controls --------------------------------------------

void CanChannel::cmdSelectPhysical(const Frame& f, ChannelState&) {
  if (f.payload.size() != 1) return answerByte(f, 0);
  physicalLayer_ = f.payload[0];
  answerByte(f, 1);
}

void CanChannel::cmdSetBitTiming(const Frame& f, ChannelState&) {
  if (f.payload.size() != 2) return answerByte(f, 0);
  bitTiming_ = static_cast<uint16_t>(f.payload[0] | (f.payload[1] << 8));
  answerByte(f, 1);
}

void CanChannel::cmdSetMode(const Frame& f, ChannelState&) {
  if (f.payload.size() != 1) return answerByte(f, 0);
  mode_ = f.payload[0];
  answerByte(f, 1);
}

void CanChannel::cmdReadErrors(const Frame& f, ChannelState&) {
  // Transmit error counter, receive error counter, controller mode, bus
  // state (0 error active, 1 error passive, 2 bus-off).
  const CanErrorState e = bus_->errorState(this);
  const uint8_t regs[4] = {static_cast<uint8_t>(std::min<uint32_t>(e.transmitErrors, 255)),
                           static_cast<uint8_t>(e.receiveErrors), mode_,
                           static_cast<uint8_t>(e.mode())};
  answer(f, regs);
}

void CanChannel::cmdSwitchSwc(const Frame& f, ChannelState&) {
  // Only the single-wire channels have a high-speed mode.
  if (!singleWire() || f.payload.size() != 1 || f.payload[0] > 1) return answerByte(f, 0);
  swcHighSpeed_ = f.payload[0];
  // The whole single-wire bus changes speed: the units follow the tester's
  // mode switch.
  const uint32_t rate = swcHighSpeed_ ? param(param::kSwcHsDataRate) : param(param::kDataRate);
  bus_->setBitRate(rate);
  bus_->setNodeRate(this, rate);
  answerByte(f, 1);
}

}  // namespace boxsim::can
