// The ISO 15765 half of CanChannel: flow-control filters, segmentation of
// transmitted messages and reassembly of received ones.
#include <algorithm>

#include "boxsim/codes.h"
#include "can/can_channel.h"

namespace boxsim::can {

namespace {

// Flags byte of an ISO 15765 transmit, filter or periodic command.
constexpr uint8_t kFlag29Bit = 0x80;
// In frames the address takes the first data byte, so the transport bytes start one byte later and
// a frame holds one byte less of the message.
constexpr uint8_t kFlagExtendedAddress = 0x40;
constexpr uint8_t kFlagPadding = 0x10;
constexpr uint8_t kFlagBlocking = 0x08;
// Status byte of an ISO 15765 vehicle message (low bits: what it is).
constexpr uint8_t kStatusReceived = 0x00;
constexpr uint8_t kStatusEcho = 0x01;
constexpr uint8_t kStatusFirstFrame = 0x02;
constexpr uint8_t kStatusTxDone = 0x03;
constexpr uint8_t kStatusPaddingError = 0x04;

constexpr uint32_t kIsoBs = 0x1E, kIsoStmin = 0x1F, kBsTx = 0x22, kStminTx = 0x23, kWftMax = 0x25;
// The number of a parameter, not the padding byte: sendTransportFrame reads the byte through
// param() and keeps its low 8 bits.
constexpr uint32_t kPadByte = 0x10001;

constexpr uint8_t kTxTaken = 1;
constexpr uint8_t kTxBufferFull = 2;

}  // namespace

// Only the identifier and address flags pass into the status, so padding and blocking bits cannot
// be mistaken for a message kind: flags 0xD8 give 0xC0, and a confirmation becomes 0xC3.
uint8_t CanChannel::isoStatusBits(uint8_t flags) const {
  return static_cast<uint8_t>(flags & (kFlag29Bit | kFlagExtendedAddress));
}

// Identifier (board layout for echoes and confirmations, little endian for
// received messages), address byte, data, trailer.
std::vector<uint8_t> CanChannel::isoRecord(uint32_t id, std::optional<uint8_t> address,
                                           std::span<const uint8_t> data, bool layoutId,
                                           bool extended) const {
  std::vector<uint8_t> r;
  // Six bytes beside the data at most: four of identifier, one address byte and the trailer.
  r.reserve(data.size() + 6);
  if (layoutId)
    putId(r, id, extended, layout_);
  else
    putLe32(r, id);
  if (address) r.push_back(*address);
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(extended ? 0x80 : 0x00);
  return r;
}

uint64_t CanChannel::startTimer(uint32_t us, std::function<void()> fn) {
  // The callback needs its own timer number, which exists only once schedule has returned, so both
  // share this cell. The caller must hold mu_: a timer that fires at once then waits until its
  // number is stored and listed below, instead of taking itself for cancelled.
  auto id = std::make_shared<uint64_t>(0);
  *id = bus_->schedule(this, us, [this, fn = std::move(fn), id] {
    std::lock_guard l(mu_);
    if (liveTimers_.erase(*id) == 0) return;  // cancelled meanwhile
    fn();
  });
  liveTimers_.insert(*id);
  return *id;
}

void CanChannel::cancelTimer(uint64_t id) {
  // Cancelling on the bus alone would be too late for a callback already waiting for mu_; the
  // missing entry stops that one.
  liveTimers_.erase(id);
  bus_->cancel(id);
}

void CanChannel::sendTransportFrame(uint32_t id, bool extended, std::optional<uint8_t> address,
                                    bool pad, const std::vector<uint8_t>& pci,
                                    InFlight::Origin origin) {
  std::vector<uint8_t> bytes;
  bytes.reserve(8);
  if (address) bytes.push_back(*address);
  bytes.insert(bytes.end(), pci.begin(), pci.end());
  // The address byte counts towards the eight: an address and three transport bytes get four
  // padding bytes. Without padding the frame stays short.
  if (pad && bytes.size() < 8) bytes.resize(8, static_cast<uint8_t>(param(kPadByte)));
  queueFrame(CanFrame::make(id, extended, bytes), InFlight::of(origin));
}

IsoTpOps CanChannel::senderOps() {
  IsoTpOps ops;
  ops.sendFrame = [this](std::vector<uint8_t> pci) {
    // The sender knows no identifiers, so they come from the front message, which has to stay in
    // the queue until isoMessageDone removes it.
    if (isoQueue_.empty()) return;
    const IsoMessage& m = isoQueue_.front();
    sendTransportFrame(m.id, (m.flags & kFlag29Bit) != 0, m.address, (m.flags & kFlagPadding) != 0,
                       pci, InFlight::Origin::IsoSegment);
  };
  ops.startTimer = [this](uint32_t us, std::function<void()> fn) { return startTimer(us, std::move(fn)); };
  ops.cancelTimer = [this](uint64_t id) { cancelTimer(id); };
  return ops;
}

IsoTpOps CanChannel::receiverOps(uint8_t index) {
  IsoTpOps ops;
  ops.sendFrame = [this, index](std::vector<uint8_t> pci) {
    // Looked up by number on each frame, so a receiver holds no pointer into the map and sends
    // nothing once its filter is gone.
    auto ff = flowFilters_.find(index);
    if (ff == flowFilters_.end() || !ff->second.flowControl) return;
    const FlowPart& fc = *ff->second.flowControl;
    const std::optional<uint8_t> address =
        (fc.flags & kFlagExtendedAddress) ? fc.address : std::nullopt;
    sendTransportFrame(fc.id, (fc.flags & kFlag29Bit) != 0, address, (fc.flags & kFlagPadding) != 0,
                       pci, InFlight::Origin::FlowControl);
  };
  ops.startTimer = [this](uint32_t us, std::function<void()> fn) { return startTimer(us, std::move(fn)); };
  ops.cancelTimer = [this](uint64_t id) { cancelTimer(id); };
  return ops;
}

// ---- transmit -------------------------------------------------------------

// flags, identifier (LE), [address], data.
void CanChannel::isoTransmit(const Frame& f) {
  const auto& p = f.payload;
  // Flags, four identifier bytes and at least one data byte. With the address flag a six-byte
  // payload passes here but leaves no data, and is refused below.
  if (p.size() < 6) {
    answerByte(f, 0);
    return;
  }
  IsoMessage m;
  m.flags = p[0];
  const bool extended = (m.flags & kFlag29Bit) != 0;
  m.id = getLe32(std::span<const uint8_t>(p).subspan(1, 4)) & (extended ? 0x1FFFFFFF : 0x7FF);
  size_t at = 5;
  if (m.flags & kFlagExtendedAddress) m.address = p[at++];
  m.data.assign(p.begin() + static_cast<long>(at), p.end());
  m.blocking = (m.flags & kFlagBlocking) != 0;
  if (m.data.empty() || m.data.size() > isotp::kMaxMessage) {
    answerByte(f, 0);
    return;
  }
  // A single frame spends one byte of its room on the length. Anything longer is segmented and
  // needs a filter that tells which flow control belongs to it.
  if (m.data.size() > isotp::frameRoom(m.address.has_value()) - 1u) {
    m.filter = flowFilterFor(m);
    if (!m.filter) {
      answerByte(f, 0);  // segmented without a flow-control filter: no flow control to follow
      return;
    }
  }
  // The message being sent still counts, so 15 more can wait behind it. The check comes before the
  // blocking state changes, so a refused message leaves the status of an earlier one alone.
  if (isoQueue_.size() >= kIsoQueueCapacity) {
    answerByte(f, kTxBufferFull);
    return;
  }
  if (m.blocking) {
    blocking_ = BlockingTx::Pending;
    m.ticket = ++blockingTicket_;
  }
  isoQueue_.push_back(std::move(m));
  // Answered before the sender starts, so the PC sees the command taken before any confirmation of
  // the message.
  answerByte(f, kTxTaken);
  startNextIsoMessage();
}

std::optional<uint8_t> CanChannel::flowFilterFor(const IsoMessage& m) const {
  const uint8_t kinds = kFlag29Bit | kFlagExtendedAddress;
  for (const auto& [index, ff] : flowFilters_) {
    // This test must come first: only an enabled filter is taken to have its flow-control part,
    // which is dereferenced next.
    if (!ff.enabled) continue;
    const FlowPart& fc = *ff.flowControl;
    // Address size and addressing must agree as well as the identifier; padding and blocking flags
    // play no part. If several filters fit, the lowest number wins.
    if ((fc.flags & kinds) != (m.flags & kinds) || fc.id != m.id) continue;
    if (m.address && fc.address != m.address) continue;
    return index;
  }
  return std::nullopt;
}

void CanChannel::startNextIsoMessage() {
  // Does nothing while a message is under way; isoMessageDone calls again when it ends. Parameters
  // are read for each message, so a changed setting counts from the next one.
  while (!isoQueue_.empty() && !sender_->busy()) {
    const IsoMessage& m = isoQueue_.front();
    IsoTpSender::Options o;
    o.addressByte = m.address.has_value();
    o.blockSizeOverride = param(kBsTx);
    o.stminOverride = param(kStminTx);
    o.maxWaitFrames = param(kWftMax);
    if (sender_->start(m.data, o)) return;
    isoQueue_.pop_front();  // cannot happen for a checked message; never stall the queue
  }
}

void CanChannel::isoMessageDone(bool ok) {
  if (isoQueue_.empty()) return;
  // Taken out whole, because the records and the ticket check below still need it after the queue
  // has moved on.
  IsoMessage m = std::move(isoQueue_.front());
  isoQueue_.pop_front();
  const bool extended = (m.flags & kFlag29Bit) != 0;
  const uint8_t bits = isoStatusBits(m.flags);
  if (ok) {
    // The confirmation carries no data and goes first; the echo with the data follows only if
    // loopback is on. A failed message reports neither.
    sendMessage(kStatusTxDone | bits, isoRecord(m.id, m.address, {}, true, extended));
    if (param(0x03) != 0)  // LOOPBACK
      sendMessage(kStatusEcho | bits, isoRecord(m.id, m.address, m.data, true, extended));
  }
  // With blocking messages 4 and 5 queued, the end of 4 changes nothing and the status stays
  // pending until 5 ends.
  if (m.blocking && m.ticket == blockingTicket_ && blocking_ == BlockingTx::Pending) {
    blocking_ = ok ? BlockingTx::Sent : BlockingTx::Failed;
  }
  startNextIsoMessage();
}

// ---- receive --------------------------------------------------------------

bool CanChannel::matches(const FlowFilter& ff, const CanFrame& frame) const {
  // Pattern and mask must both be set before a filter is matched.
  const FlowPart& pat = *ff.pattern;
  const FlowPart& mask = *ff.mask;
  if (frame.extended != ((pat.flags & kFlag29Bit) != 0)) return false;
  // Pattern 0x7E8 with mask 0x7F0 lets 0x7E0 to 0x7EF through.
  if ((frame.id & mask.id) != (pat.id & mask.id)) return false;
  if (pat.flags & kFlagExtendedAddress) {
    if (frame.len < 1) return false;
    // Without a mask address all eight bits are compared.
    const uint8_t m = mask.address.value_or(0xFF);
    if ((frame.data[0] & m) != (pat.address.value_or(0) & m)) return false;
  }
  return true;
}

void CanChannel::isoReceive(uint8_t index, FlowFilter& ff, const CanFrame& frame) {
  const FlowPart& pat = *ff.pattern;
  const bool addressed = (pat.flags & kFlagExtendedAddress) != 0;
  const size_t off = addressed ? 1 : 0;
  if (frame.len <= off) return;
  const std::span<const uint8_t> pci(frame.data.data() + off, frame.len - off);
  const uint8_t type = pci[0] >> 4;
  if (type == static_cast<uint8_t>(isotp::Pci::FlowControl)) {
    // Flow control is for the sender, and only from the filter chosen for the message in progress.
    // A single-frame message has no filter, so it never matches here.
    if (sender_->busy() && !isoQueue_.empty() && isoQueue_.front().filter == index)
      sender_->onFlowControl(pci);
    return;
  }
  // Made at the first frame that is not flow control, then kept with the filter. Its events find
  // the filter by number and read the identifier and address stored below.
  if (!ff.receiver) {
    IsoTpReceiver::Events ev;
    ev.firstFrame = [this, index](uint32_t) {
      const FlowFilter& f = flowFilters_.at(index);
      const uint8_t flags = f.pattern->flags;
      sendMessage(kStatusFirstFrame | isoStatusBits(flags),
                  isoRecord(f.rxId, f.rxAddress, {}, false, (flags & kFlag29Bit) != 0));
    };
    ev.message = [this, index](std::vector<uint8_t> data, bool paddingError) {
      const FlowFilter& f = flowFilters_.at(index);
      const uint8_t flags = f.pattern->flags;
      sendMessage(static_cast<uint8_t>(kStatusReceived | isoStatusBits(flags) |
                                       (paddingError ? kStatusPaddingError : 0)),
                  isoRecord(f.rxId, f.rxAddress, data, false, (flags & kFlag29Bit) != 0));
    };
    ff.receiver = std::make_unique<IsoTpReceiver>(receiverOps(index), std::move(ev));
  }
  const bool starts = type == static_cast<uint8_t>(isotp::Pci::SingleFrame) ||
                      type == static_cast<uint8_t>(isotp::Pci::FirstFrame);
  // Identifier, address and options are fixed when a message starts. Consecutive frames leave them
  // alone, so the record names the frame that opened the message even if the mask admits several
  // identifiers.
  if (starts) {
    ff.rxId = frame.id;
    ff.rxAddress = addressed ? std::optional<uint8_t>(frame.data[0]) : std::nullopt;
    IsoTpReceiver::Options o;
    o.addressByte = addressed;
    o.blockSize = static_cast<uint8_t>(param(kIsoBs));
    o.stmin = static_cast<uint8_t>(param(kIsoStmin));
    ff.receiver->setOptions(o);
  }
  // A frame shorter than 8 bytes breaks the padding the filter asks for.
  const bool paddingError = (pat.flags & kFlagPadding) != 0 && frame.len < 8;
  ff.receiver->onFrame(pci, paddingError);
}

void CanChannel::clearFlowFilters() {
  // Receivers are stopped while their filters are still in the map, since their callbacks look
  // them up there.
  for (auto& [index, ff] : flowFilters_)
    if (ff.receiver) ff.receiver->abort();
  flowFilters_.clear();
}

}  // namespace boxsim::can
