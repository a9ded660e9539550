/*
 * Answers diagnostic requests on a CAN bus as one simulated control unit. Frames for the unit's
 * identifiers go to a physical or a functional receiver; a complete message is served through a
 * table of handlers, and the answer queues until the single sender is free. The callback that ends
 * one transmission starts the next. Session, unlock, seed and download state carry over between
 * requests: programming needs session 2 and, where the unit has a seed, an unlocked unit before
 * 34, 36 and 37 in that order.
 */
#include "vehicle/ecu.h"

#include <algorithm>

namespace boxsim::vehicle {

namespace {

// Negative response codes (ISO 14229-1).
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectLength = 0x13;
constexpr uint8_t kResponseTooLong = 0x14;
constexpr uint8_t kSequenceError = 0x24;
constexpr uint8_t kOutOfRange = 0x31;
constexpr uint8_t kAccessDenied = 0x33;
constexpr uint8_t kInvalidKey = 0x35;
constexpr uint8_t kResponsePending = 0x78;
constexpr uint8_t kNegative = 0x7F;
// Bit 7 of a sub-function byte, not a response code: the request still takes effect, but its
// positive answer is left out.
constexpr uint8_t kSuppressPositive = 0x80;
constexpr uint16_t kKeyMask = 0xFFFF;  // key = seed XOR mask
constexpr uint8_t kConditionsNotCorrect = 0x22;
constexpr uint8_t kUploadDownloadNotAccepted = 0x70;
constexpr uint8_t kTransferDataSuspended = 0x71;
constexpr uint8_t kGeneralProgrammingFailure = 0x72;
constexpr uint8_t kWrongBlockSequenceCounter = 0x73;
constexpr uint8_t kProgrammingSession = 0x02;
// The longest TransferData request the unit takes (service, counter and
// data): what one ISO 15765 message carries.
constexpr uint16_t kMaxBlockLength = 0x0FFF;

// Bitmap answer of a "supported PIDs" request (PID 00, 20, 40 ...): bit 31
// is base+1; the last bit says whether the next range has any.
Bytes supportedBitmap(const std::vector<uint8_t>& supported, uint8_t base) {
  // Example with base 0 and PIDs 01, 05, 0C, 0D and 11: bits 31, 27, 20, 19 and 15 are set, which
  // gives 88 18 80 00.
  uint32_t bits = 0;
  for (uint8_t p : supported) {
    if (p > base && p <= base + 0x20) bits |= 1u << (32 - (p - base));
    // Bit 0 stands for PID base+0x20, the request for the next range, so a PID beyond this range
    // sets it too.
    if (p > base + 0x20) bits |= 1;
  }
  return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

bool isRangePid(uint8_t p) { return p % 0x20 == 0; }

}  // namespace

// serve() takes the first row whose service matches. A new service needs a handler declared in the
// class and a row here. The header leaves the array size open, so code that loops over the table
// must come after this definition.
const Ecu::ServiceEntry Ecu::kServices[] = {
    {0x01, &Ecu::obdCurrentData},
    {0x09, &Ecu::obdVehicleInfo},
    {0x10, &Ecu::sessionControl},
    {0x22, &Ecu::readDataByIdentifier},
    {0x27, &Ecu::securityAccess},
    {0x2E, &Ecu::writeDataByIdentifier},
    {0x31, &Ecu::routineControl},
    {0x34, &Ecu::requestDownload},
    {0x36, &Ecu::transferData},
    {0x37, &Ecu::requestTransferExit},
    {0x3E, &Ecu::testerPresent},
};

// ops(true) marks the sender's frames as segments and ops(false) marks the receivers' flow
// control, so that onCanTransmitted() can tell them apart.
Ecu::Ecu(EcuSpec spec, std::shared_ptr<can::CanBus> bus)
    : spec_(std::move(spec)),
      bus_(std::move(bus)),
      sender_(ops(true),
              [this](bool, const std::string&) {
                // The answer stays at the front of the queue while it is sent and leaves it here,
                // whether the transfer succeeded or not, so a failed one cannot block those behind
                // it.
                if (!outbox_.empty()) outbox_.pop_front();
                sendNext();
              }),
      physical_(ops(false), {nullptr, [this](Bytes m, bool) { onRequest(std::move(m), false); }, nullptr}),
      functional_(ops(false), {nullptr, [this](Bytes m, bool) { onRequest(std::move(m), true); }, nullptr}) {
  can::IsoTpReceiver::Options o;
  o.addressByte = spec_.requestAddress.has_value();
  o.blockSize = spec_.blockSize;
  o.stmin = spec_.stmin;
  o.waitFrames = spec_.waitFrames;
  o.overflow = spec_.overflow;
  o.flowControl = spec_.flowControl;
  physical_.setOptions(o);
  o.acceptSegmented = false;  // functional requests are single frames
  functional_.setOptions(o);
  // Attaching comes after the options are set, because frames may arrive on the bus's thread from
  // here on.
  bus_->attach(this);
  bus_->setNodeRate(this, spec_.bitRate);
}

Ecu::~Ecu() { bus_->detach(this); }

// Everything we send goes to the tester: answers and our flow control.
can::IsoTpOps Ecu::ops(bool segments) {
  can::IsoTpOps o;
  o.sendFrame = [this, segments](std::vector<uint8_t> pci) { sendFrame(pci, segments); };
  o.startTimer = [this](uint32_t us, std::function<void()> fn) { return bus_->schedule(this, us, std::move(fn)); };
  o.cancelTimer = [this](uint64_t id) { bus_->cancel(id); };
  return o;
}

// Builds one frame to the tester: the address byte if the unit has one, then the transport bytes,
// then padding to 8 bytes if the scenario asks for it.
void Ecu::sendFrame(const std::vector<uint8_t>& pci, bool segment) {
  Bytes bytes;
  if (spec_.responseAddress) bytes.push_back(*spec_.responseAddress);
  bytes.insert(bytes.end(), pci.begin(), pci.end());
  if (spec_.padding && bytes.size() < 8) bytes.resize(8, spec_.padByte);
  // Queued before transmit() so that the confirmation finds its entry however soon it comes.
  // Confirmations are matched by position, so each transmitted frame needs exactly one entry.
  inFlight_.push_back(segment);
  bus_->transmit(this, can::CanFrame::make(spec_.responseId, spec_.extendedIds, bytes));
}

void Ecu::onCanFrame(const can::CanFrame& frame) {
  if (frame.extended != spec_.extendedIds) return;
  const size_t off = spec_.requestAddress ? 1 : 0;
  // A frame holding nothing after the address byte is dropped here, so pci[0] below exists.
  if (frame.len <= off) return;
  const std::span<const uint8_t> pci(frame.data.data() + off, frame.len - off);
  if (frame.id == spec_.requestId) {
    if (spec_.requestAddress && frame.data[0] != *spec_.requestAddress) return;
    // The high nibble of the first transport byte is the frame type. Flow control answers our own
    // segmented sending; other types are part of a request.
    if ((pci[0] >> 4) == static_cast<uint8_t>(can::isotp::Pci::FlowControl))
      sender_.onFlowControl(pci);
    else
      physical_.onFrame(pci, false);
  } else if (spec_.functionalId && frame.id == *spec_.functionalId && !spec_.requestAddress) {
    functional_.onFrame(pci, false);
  }
}

void Ecu::onCanTransmitted(const can::CanFrame&) {
  // Only the sender waits for the confirmation of its frames.
  if (inFlight_.empty()) return;
  const bool segment = inFlight_.front();
  inFlight_.pop_front();
  if (segment) sender_.onTransmitted();
}

void Ecu::onRequest(Bytes request, bool functional) {
  // Checked once the request is complete, so a silent unit changes no state and sends no answer,
  // while flow control follows its own option.
  if (spec_.silent) return;
  // Served at once even for a late unit: session, unlock and data changes apply now, and only the
  // answer is delayed.
  std::optional<Bytes> answer = serve(request, functional);
  if (!answer) return;
  if (spec_.lateMs > 0) {
    // A unit that answers late: the whole answer (pending frames too) moves.
    bus_->schedule(this, spec_.lateMs * 1000, [this, request = std::move(request), a = std::move(*answer)] {
      answerWith(request, a);
    });
    return;
  }
  answerWith(request, std::move(*answer));
}

void Ecu::answerWith(const Bytes& request, Bytes answer) {
  // The request has at least one byte here, as serve() gives no answer to an empty one.
  const uint8_t sid = request[0];
  auto pending = spec_.pending.find(sid);
  // Negative answers go out directly, without pending frames before them.
  const bool positive = answer.empty() || answer[0] != kNegative;
  if (pending == spec_.pending.end() || pending->second == 0 || !positive) {
    respond(std::move(answer));
    return;
  }
  // "Response pending" first, one per interval, then the answer.
  const Bytes wait{kNegative, sid, kResponsePending};
  respond(wait);
  const uint32_t n = pending->second;
  const uint32_t step = spec_.pendingIntervalMs * 1000;
  // With pending 2, the waits go out at 0 and 1 interval and the answer at 2 intervals.
  for (uint32_t k = 1; k < n; ++k) bus_->schedule(this, k * step, [this, wait] { respond(wait); });
  bus_->schedule(this, n * step, [this, a = std::move(answer)] { respond(a); });
}

void Ecu::respond(Bytes response) {
  outbox_.push_back(std::move(response));
  sendNext();
}

// Starts the oldest queued answer if the sender is idle. On success it stays queued until the
// completion callback removes it; one the sender refuses is dropped and the next is tried.
void Ecu::sendNext() {
  while (!outbox_.empty() && !sender_.busy()) {
    can::IsoTpSender::Options o;
    o.addressByte = spec_.responseAddress.has_value();
    o.stopAfterConsecutiveFrames = spec_.stopAfterFrames;
    if (sender_.start(outbox_.front(), o)) return;
    outbox_.pop_front();
  }
}

// ---- services ---------------------------------------------------------------

std::optional<Bytes> Ecu::serve(const Bytes& req, bool functional) {
  if (req.empty()) return std::nullopt;
  // A raw entry matches the whole request byte for byte and comes before the handlers, so it can
  // replace a built-in answer; the unit's state is then left alone.
  if (auto raw = spec_.raw.find(req); raw != spec_.raw.end()) return raw->second;
  for (const auto& s : kServices)
    if (s.sid == req[0]) return (this->*s.handler)(req, functional);
  return negative(req[0], kServiceNotSupported, functional);
}

std::optional<Bytes> Ecu::negative(uint8_t sid, uint8_t code, bool functional) const {
  // Functional requests get no "not supported" or "out of range" answers.
  if (functional && (code == kServiceNotSupported || code == kSubFunctionNotSupported || code == kOutOfRange))
    return std::nullopt;
  return Bytes{kNegative, sid, code};
}

std::optional<Bytes> Ecu::obdCurrentData(const Bytes& req, bool functional) {
  // One service byte and one to six PIDs.
  if (req.size() < 2 || req.size() > 7) return negative(req[0], kIncorrectLength, functional);
  std::vector<uint8_t> supported;
  for (const auto& [pid, data] : spec_.pids) supported.push_back(pid);
  Bytes out{0x41};
  for (size_t i = 1; i < req.size(); ++i) {
    const uint8_t pid = req[i];
    if (isRangePid(pid)) {
      // PID 00 is always answered; a later range only if some PID lies above it, otherwise it is
      // skipped like an unknown PID.
      const bool any = pid == 0 || std::any_of(supported.begin(), supported.end(),
                                               [pid](uint8_t p) { return p > pid; });
      if (!any) continue;
      const Bytes bits = supportedBitmap(supported, pid);
      out.push_back(pid);
      out.insert(out.end(), bits.begin(), bits.end());
    } else if (auto d = spec_.pids.find(pid); d != spec_.pids.end()) {
      out.push_back(pid);
      out.insert(out.end(), d->second.begin(), d->second.end());
    }
  }
  // Only the service byte is there, so no requested PID was known. One known PID is enough for a
  // positive answer.
  if (out.size() == 1) return functional ? std::nullopt : negative(req[0], kOutOfRange, false);
  return out;
}

std::optional<Bytes> Ecu::obdVehicleInfo(const Bytes& req, bool functional) {
  if (req.size() != 2) return negative(req[0], kIncorrectLength, functional);
  if (req[1] == 0x00 && !spec_.vin.empty()) {
    // Only item 02, the VIN, is offered, so the bitmap is 40 00 00 00.
    const Bytes bits = supportedBitmap({0x02}, 0);
    Bytes out{0x49, 0x00};
    out.insert(out.end(), bits.begin(), bits.end());
    return out;
  }
  if (req[1] == 0x02 && !spec_.vin.empty()) {
    Bytes out{0x49, 0x02, 0x01};  // one data item
    out.insert(out.end(), spec_.vin.begin(), spec_.vin.end());
    return out;
  }
  return functional ? std::nullopt : negative(req[0], kOutOfRange, false);
}

std::optional<Bytes> Ecu::sessionControl(const Bytes& req, bool functional) {
  if (req.size() != 2) return negative(req[0], kIncorrectLength, functional);
  const uint8_t session = req[1] & 0x7F;
  if (session < 1 || session > 3) return negative(req[0], kSubFunctionNotSupported, functional);
  session_ = session;
  // Going back to the default session locks the unit again; moving between sessions 2 and 3 keeps
  // it unlocked.
  if (session_ == 1) unlocked_ = false;
  if (req[1] & kSuppressPositive) return std::nullopt;
  // P2 50 ms, P2* 5000 ms (in units of 10 ms).
  return Bytes{0x50, session, 0x00, 0x32, 0x01, 0xF4};
}

std::optional<Bytes> Ecu::testerPresent(const Bytes& req, bool functional) {
  if (req.size() != 2) return negative(req[0], kIncorrectLength, functional);
  if ((req[1] & 0x7F) != 0) return negative(req[0], kSubFunctionNotSupported, functional);
  if (req[1] & kSuppressPositive) return std::nullopt;
  return Bytes{0x7E, 0x00};
}

std::optional<Bytes> Ecu::readDataByIdentifier(const Bytes& req, bool functional) {
  // The service byte plus two bytes per identifier makes every valid length odd.
  if (req.size() < 3 || req.size() % 2 == 0) return negative(req[0], kIncorrectLength, functional);
  Bytes out{0x62};
  for (size_t i = 1; i < req.size(); i += 2) {
    const uint16_t did = static_cast<uint16_t>(req[i] << 8 | req[i + 1]);
    auto d = spec_.dids.find(did);
    // One unknown identifier refuses the whole request, even if those before it were found.
    if (d == spec_.dids.end()) return negative(req[0], kOutOfRange, functional);
    out.push_back(req[i]);
    out.push_back(req[i + 1]);
    out.insert(out.end(), d->second.begin(), d->second.end());
  }
  if (out.size() > can::isotp::kMaxMessage) return negative(req[0], kResponseTooLong, functional);
  return out;
}

std::optional<Bytes> Ecu::writeDataByIdentifier(const Bytes& req, bool functional) {
  if (req.size() < 4) return negative(req[0], kIncorrectLength, functional);
  const uint16_t did = static_cast<uint16_t>(req[1] << 8 | req[2]);
  auto d = spec_.dids.find(did);
  if (d == spec_.dids.end()) return negative(req[0], kOutOfRange, functional);
  if (spec_.seed && !unlocked_) return negative(req[0], kAccessDenied, functional);
  // The new value may have another length. It goes into this unit's own copy of the scenario
  // entry, so later reads return it.
  d->second.assign(req.begin() + 3, req.end());
  return Bytes{0x6E, req[1], req[2]};
}

std::optional<Bytes> Ecu::securityAccess(const Bytes& req, bool functional) {
  if (!spec_.seed) return negative(req[0], kServiceNotSupported, functional);
  if (req.size() < 2) return negative(req[0], kIncorrectLength, functional);
  const uint8_t level = req[1];
  // Odd levels ask for a seed, even levels send a key. With seed 3A5C the key is C5A3: 27 01 gives
  // 67 01 3A 5C, then 27 02 C5 A3 gives 67 02.
  if (level % 2 == 1) {  // request seed; an unlocked unit sends a zero seed
    if (req.size() != 2) return negative(req[0], kIncorrectLength, functional);
    // An unlocked unit expects no key, so one sent after the zero seed gets a sequence error.
    seedSent_ = !unlocked_;
    const uint16_t seed = unlocked_ ? 0 : *spec_.seed;
    return Bytes{0x67, level, static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  }
  if (req.size() != 4) return negative(req[0], kIncorrectLength, functional);
  if (!seedSent_) return negative(req[0], kSequenceError, functional);
  // A seed is good for one attempt: after a wrong key the tester must ask for a new one.
  seedSent_ = false;
  const uint16_t key = static_cast<uint16_t>(req[2] << 8 | req[3]);
  if (key != (*spec_.seed ^ kKeyMask)) return negative(req[0], kInvalidKey, functional);
  unlocked_ = true;
  return Bytes{0x67, level};
}

}  // namespace boxsim::vehicle

namespace boxsim::vehicle {

// Every routine starts, stops and reports "completed" (status byte 0).
std::optional<Bytes> Ecu::routineControl(const Bytes& req, bool functional) {
  // Sub-function and two routine identifier bytes are required; further option bytes are accepted
  // and ignored. For example, 31 01 FF 00 gives 71 01 FF 00 00.
  if (req.size() < 4) return negative(req[0], kIncorrectLength, functional);
  const uint8_t sub = req[1] & 0x7F;
  if (sub < 1 || sub > 3) return negative(req[0], kSubFunctionNotSupported, functional);
  if (req[1] & kSuppressPositive) return std::nullopt;
  return Bytes{0x71, sub, req[2], req[3], 0x00};
}

}  // namespace boxsim::vehicle

namespace boxsim::vehicle {

// ---- flash programming (ISO 14229 34 / 36 / 37) ------------------------------

// 34 dataFormat addressAndLengthFormat address size: taken in the programming
// session (and unlocked, when the unit has a seed), for up to flashBytes.
std::optional<Bytes> Ecu::requestDownload(const Bytes& req, bool functional) {
  // A functional request gets no answer at all, since negative() drops this code for it.
  if (!spec_.flashBytes || functional) return negative(req[0], kServiceNotSupported, functional);
  if (req.size() < 3) return negative(req[0], kIncorrectLength, false);
  // The low nibble is the address length and the high nibble the size length. With 44 the request
  // has 3 + 4 + 4 = 11 bytes. The address itself is not used.
  const size_t addressBytes = req[2] & 0x0F, sizeBytes = req[2] >> 4;
  if (addressBytes == 0 || sizeBytes == 0 || sizeBytes > 4 || addressBytes > 4 ||
      req.size() != 3 + addressBytes + sizeBytes)
    return negative(req[0], kIncorrectLength, false);
  if (req[1] != 0x00) return negative(req[0], kOutOfRange, false);  // no compression, no encryption
  if (session_ != kProgrammingSession) return negative(req[0], kConditionsNotCorrect, false);
  if (spec_.seed && !unlocked_) return negative(req[0], kAccessDenied, false);
  if (downloading_) return negative(req[0], kConditionsNotCorrect, false);
  uint32_t size = 0;
  for (size_t i = 0; i < sizeBytes; ++i) size = size << 8 | req[3 + addressBytes + i];
  if (size == 0 || size > *spec_.flashBytes) return negative(req[0], kUploadDownloadNotAccepted, false);
  // The lock covers the image, which other threads read through flashImage(); the checks above use
  // bus-thread state only.
  std::lock_guard l(flashMu_);
  downloading_ = true;
  downloadSize_ = size;
  flashImage_.clear();
  flashImage_.reserve(size);
  blockCounter_ = 1;
  // 20 says that two length bytes follow: 0F FF, or 4095, which leaves 4093 data bytes per block
  // after service and counter.
  return Bytes{0x74, 0x20, static_cast<uint8_t>(kMaxBlockLength >> 8), static_cast<uint8_t>(kMaxBlockLength)};
}

// 36 counter data: the next block, or the last one again (taken once).
std::optional<Bytes> Ecu::transferData(const Bytes& req, bool functional) {
  if (!spec_.flashBytes || functional) return negative(req[0], kServiceNotSupported, functional);
  if (!downloading_) return negative(req[0], kSequenceError, false);
  if (req.size() < 2 || req.size() > kMaxBlockLength) return negative(req[0], kIncorrectLength, false);
  const uint8_t counter = req[1];
  if (counter == static_cast<uint8_t>(blockCounter_ - 1) && lastBlockLength_ == req.size() - 2)
    return Bytes{0x76, counter};  // a repeated block: already written
  if (counter != blockCounter_) return negative(req[0], kWrongBlockSequenceCounter, false);
  std::lock_guard l(flashMu_);
  // A block that would exceed the announced size is refused whole: nothing is appended, the
  // counter stays and the download remains open.
  if (flashImage_.size() + (req.size() - 2) > downloadSize_) return negative(req[0], kTransferDataSuspended, false);
  flashImage_.insert(flashImage_.end(), req.begin() + 2, req.end());
  lastBlockLength_ = req.size() - 2;
  // The counter starts at 1 and, being 8 bits wide, goes from 255 to 0, so an image may take more
  // than 255 blocks.
  ++blockCounter_;
  return Bytes{0x76, counter};
}

// 37: ends the download; all announced bytes must have come.
std::optional<Bytes> Ecu::requestTransferExit(const Bytes& req, bool functional) {
  if (!spec_.flashBytes || functional) return negative(req[0], kServiceNotSupported, functional);
  if (!downloading_) return negative(req[0], kSequenceError, false);
  // Cleared before the size check, so a short image ends the download too; it is not counted, and
  // the tester must start again with 34.
  downloading_ = false;
  std::lock_guard l(flashMu_);
  if (flashImage_.size() != downloadSize_) return negative(req[0], kGeneralProgrammingFailure, false);
  ++downloads_;
  return Bytes{0x77};
}

Bytes Ecu::flashImage() const {
  // Returns a copy made under the lock. During a download it holds the blocks taken so far, and
  // the next accepted 34 empties it.
  std::lock_guard l(flashMu_);
  return flashImage_;
}

uint32_t Ecu::downloads() const {
  std::lock_guard l(flashMu_);
  return downloads_;
}

}  // namespace boxsim::vehicle
