/*
 * Answers the group's request objects with confirmations through emit_ and puts the requested
 * traffic on a shared line. receive() dispatches on the object id; a five-baud request starts the
 * state machine in init_, which onSent(), onTransmission() and the byte timer then drive until
 * finishFiveBaud() sets it back to Idle. Line bytes the state machine does not consume leave as
 * RxDataInd. The entry points and the timer callback take mu_, which is not recursive, so the
 * private helpers expect it held and must not call an entry point.
 */
#include "quzar/quzar_kline.h"

#include <algorithm>

namespace boxsim::quzar {

namespace {

constexpr uint8_t kGroupKLine = 0xF0;
constexpr uint8_t kInitReq = 2, kSetSpeedReq = 6, kGetSpeedReq = 10, kTxBlockReq = 28, kFastInitReq = 30,
                  kFiveBaudInitReq = 34, kResetTimerReq = 40, kSetRxTimeoutReq = 48;
constexpr uint8_t kInitConf = 3, kSetSpeedConf = 7, kTxBlockConf = 29, kFastInitConf = 31,
                  kFiveBaudInitConf = 35, kRxDataInd = 43;
// An object's length is a single byte: 80 bytes make an RxDataInd of 3 * 80 + 10 = 250, while 82
// would need 256 and wrap to 0.
constexpr size_t kMaxBlockBytes = 80;
constexpr size_t kFiveBaudReqLen = 17, kFiveBaudModeReqLen = 22;
constexpr uint8_t kSync = 0x55;
constexpr uint64_t kW1MinUs = 20000;
constexpr uint8_t kErrNoSync = 0x01, kErrKeyBytes = 0x02, kErrNoInvertedAddress = 0x03, kErrNoSubKeyBytes = 0x04,
                  kErrBusy = 0x10;

// Little-endian. A request too short for the field reads as 0, which the callers take as "keep the
// rate" or "no mode".
uint32_t get32(std::span<const uint8_t> o, size_t at) {
  if (o.size() < at + 4) return 0;
  return o[at] | (o[at + 1] << 8) | (o[at + 2] << 16) | (uint32_t{o[at + 3]} << 24);
}

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

KLinePart::KLinePart(std::shared_ptr<line::LineBus> bus, Emit emit) : bus_(std::move(bus)), emit_(std::move(emit)) {
  if (bus_) bus_->attach(this);
}

KLinePart::~KLinePart() {
  if (bus_) bus_->detach(this);
}

void KLinePart::setFaults(const KLineFaults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
}

// The length byte counts the three header bytes too: a payload of 2 gives an object of length 5.
void KLinePart::confirm(uint8_t oid, std::vector<uint8_t> payload) {
  std::vector<uint8_t> o = {static_cast<uint8_t>(3 + payload.size()), kGroupKLine, oid};
  o.insert(o.end(), payload.begin(), payload.end());
  emit_(o);
}

void KLinePart::sendBytes(std::vector<uint8_t> bytes) {
  if (!bus_ || bytes.empty()) return;
  line::Transmission t;
  t.bitRate = baud_;
  // Computed before the move below, which empties bytes.
  const uint32_t duration = line::byteTimeUs(bytes.size(), baud_);
  t.bytes = std::move(bytes);
  bus_->transmit(this, std::move(t), duration);
}

void KLinePart::receive(std::span<const uint8_t> o) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint8_t oid = o[2];
  const uint8_t channel = o.size() > 3 ? o[3] : 0;
  switch (oid) {
    case kInitReq:
      if (faults_.initSilent) return;
      if (faults_.initWrongObject) return confirm(kSetSpeedConf, {channel, 0, 0, 0, 0, 0});
      return confirm(kInitConf, {channel, faults_.initError});
    case kSetSpeedReq:
      // A missing or zero rate keeps the old one. The fall-through makes the confirmation report
      // the rate now in force, with oid + 1 giving 7 here and 11 for a plain GetSpeed.
      if (get32(o, 4) != 0) baud_ = get32(o, 4);
      [[fallthrough]];
    case kGetSpeedReq: {
      auto payload = le32(baud_);
      payload.insert(payload.begin(), channel);
      payload.push_back(0);
      return confirm(static_cast<uint8_t>(oid + 1), std::move(payload));
    }
    case kTxBlockReq: {  // [4] n, then n x (16-bit time, byte)
      const size_t n = o.size() > 4 ? o[4] : 0;
      // For n = 2 the object must be 11 bytes long. Data byte i sits at 7 + 3 * i, behind its
      // 16-bit time, which is not used.
      if (n == 0 || n > kMaxBlockBytes || o.size() != 3 * n + 5) return confirm(kTxBlockConf, {channel, 1});
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < n; ++i) bytes.push_back(o[5 + 3 * i + 2]);
      confirm(kTxBlockConf, {channel, 0});
      return sendBytes(std::move(bytes));
    }
    case kFastInitReq:  // the wake-up pattern, then StartCommunication
      if (bus_) {
        line::Transmission t;
        t.symbol = line::Symbol::WakeUp;
        t.bitRate = baud_;
        bus_->transmit(this, std::move(t), 50000);
        // The last byte is the checksum: C1 + 33 + F1 + 81 = 0x266, low byte 0x66.
        sendBytes({0xC1, 0x33, 0xF1, 0x81, 0x66});
      }
      return confirm(kFastInitConf, {channel, 0});
    case kFiveBaudInitReq:
      return startFiveBaud(o);
    case kResetTimerReq:
    case kSetRxTimeoutReq:
      return confirm(static_cast<uint8_t>(oid + 1), {channel, 0});
    default: {
      const char text[] = "K-line: unknown object";
      std::vector<uint8_t> e = {static_cast<uint8_t>(3 + sizeof text - 1), 0x02, 0xFF};
      e.insert(e.end(), text, text + sizeof text - 1);
      emit_(e);
      return;
    }
  }
}

void KLinePart::startFiveBaud(std::span<const uint8_t> o) {
  const uint8_t channel = o.size() > 3 ? o[3] : 0;
  // Tested before any field is written, so a second request leaves the address, mode and key bytes
  // of the running initialisation intact.
  if (init_ != Init::Idle) {
    return confirm(kFiveBaudInitConf, {channel, 0, 0, kErrBusy});
  }
  channel_ = channel;
  address_ = o.size() >= kFiveBaudReqLen ? o[16] : 0;
  mode_ = o.size() >= kFiveBaudModeReqLen ? get32(o, 18) : 0;
  std::fill(std::begin(keys_), std::end(keys_), 0);
  idCodePending_ = false;
  if (!bus_) return finishFiveBaud(kErrNoSync);
  init_ = Init::SendingAddress;
  line::Transmission t;
  t.symbol = line::Symbol::FiveBaudAddress;
  t.bytes = {address_};
  bus_->transmit(this, std::move(t), line::byteTimeUs(1, 5));
}

// Restarts the single wait timer, so each awaited byte gets its own 300 ms. The state at expiry
// picks the error code. Needs a bus, which holds because startFiveBaud() ends early without one.
void KLinePart::armByteTimer() {
  if (timer_ != 0) bus_->cancel(timer_);
  timer_ = bus_->schedule(this, kByteWaitMs * 1000, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared first so that finishFiveBaud() does not cancel the timer whose callback is running.
    timer_ = 0;
    switch (init_) {
      case Init::WaitSync: return finishFiveBaud(kErrNoSync);
      case Init::WaitKeyByte1:
      case Init::WaitKeyByte2: return finishFiveBaud(kErrKeyBytes);
      case Init::WaitInvertedAddress: return finishFiveBaud(kErrNoInvertedAddress);
      case Init::WaitSubKeyByte1:
      case Init::WaitSubKeyByte2: return finishFiveBaud(kErrNoSubKeyBytes);
      default: return;
    }
  });
}

void KLinePart::finishFiveBaud(uint8_t error) {
  if (timer_ != 0 && bus_) bus_->cancel(timer_);
  timer_ = 0;
  init_ = Init::Idle;
  // A forced error replaces the real result before the lines below use it, so it also zeroes the
  // key bytes and leaves no ID code pending. State is back at Idle by now, so even a silent end
  // lets the next request start.
  if (faults_.fiveBaudError != 0) error = faults_.fiveBaudError;
  if (error != 0) std::fill(std::begin(keys_), std::end(keys_), 0);
  idCodePending_ = error == 0 && mode_ != 0;
  if (faults_.fiveBaudSilent) return;
  if (faults_.fiveBaudWrongObject) return confirm(kFastInitConf, {channel_, 0});
  std::vector<uint8_t> payload = {channel_, keys_[0], keys_[1], error};
  if (mode_ != 0) payload.insert(payload.end(), {keys_[2], keys_[3]});
  // The length includes the 3 header bytes: 5 keeps two payload bytes, 12 pads with zeros to nine,
  // and 1 or 2 count as 3, an empty payload.
  if (faults_.confirmationLength != 0) payload.resize(std::max<size_t>(faults_.confirmationLength, 3) - 3, 0);
  confirm(kFiveBaudInitConf, std::move(payload));
}

void KLinePart::onSent(const line::Transmission& t) {
  std::lock_guard<std::mutex> lock(mu_);
  // The wait for the sync byte starts only here, when the address has left the wire, so its slow
  // transmission does not use up the 300 ms.
  if (t.symbol != line::Symbol::FiveBaudAddress || init_ != Init::SendingAddress) return;
  init_ = Init::WaitSync;
  addressEndUs_ = t.endUs;
  armByteTimer();
}

void KLinePart::onInitByte(uint8_t b) {
  switch (init_) {
    case Init::WaitSync:
      // A wrong sync byte reports 0x02; 0x01 is kept for no byte at all.
      if (b != kSync) return finishFiveBaud(kErrKeyBytes);
      init_ = Init::WaitKeyByte1;
      return armByteTimer();
    case Init::WaitKeyByte1:
      keys_[0] = b;
      init_ = Init::WaitKeyByte2;
      return armByteTimer();
    case Init::WaitKeyByte2:
      keys_[1] = b;
      init_ = Init::WaitInvertedAddress;
      sendBytes({static_cast<uint8_t>(~b)});
      return armByteTimer();
    case Init::WaitInvertedAddress:
      // The cast matters because ~ works on int: for address 0x33 it gives -52, which no byte
      // equals, while the cast gives 0xCC.
      if (b != static_cast<uint8_t>(~address_)) return finishFiveBaud(kErrNoInvertedAddress);
      if (mode_ == 0) return finishFiveBaud(0);
      init_ = Init::WaitSubKeyByte1;
      // Only the low byte goes out, but the test above looks at all 32 bits: mode 0x100 still
      // counts as a mode and sends 0x00.
      sendBytes({static_cast<uint8_t>(mode_)});
      return armByteTimer();
    case Init::WaitSubKeyByte1:
      keys_[2] = b;
      init_ = Init::WaitSubKeyByte2;
      return armByteTimer();
    case Init::WaitSubKeyByte2:
      keys_[3] = b;
      return finishFiveBaud(0);
    default:
      return;
  }
}

void KLinePart::onTransmission(const line::Transmission& t) {
  if (t.symbol != line::Symbol::Bytes || t.bytes.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A unit answers the address after W1 (20 ms at least); what starts
  // earlier was sent before the address (held back while it was on the
  // wire) and is no answer to it.
  if (init_ == Init::WaitSync && t.startUs < addressEndUs_ + kW1MinUs) return;
  // One transmission can both end the initialisation and carry data: after the second sub key byte
  // the state is Idle, and the remaining bytes go out as RxDataInd, behind the confirmation. While
  // the address is being sent, bytes skip the state machine too.
  size_t at = 0;
  while (at < t.bytes.size() && init_ != Init::Idle && init_ != Init::SendingAddress) onInitByte(t.bytes[at++]);
  if (at < t.bytes.size()) emitRxData(std::span<const uint8_t>(t.bytes).subspan(at));
}

// Splits into blocks: 100 bytes become objects of 80 and 20, with lengths 250 and 70.
void KLinePart::emitRxData(std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += kMaxBlockBytes) {
    const size_t n = std::min(kMaxBlockBytes, bytes.size() - at);
    const size_t length = (3 * n + 10 + 1) & ~size_t{1};  // 3n + 10 rounded up to even
    std::vector<uint8_t> o(length, 0);
    o[0] = static_cast<uint8_t>(length);
    o[1] = kGroupKLine;
    o[2] = kRxDataInd;
    o[3] = channel_;
    if (idCodePending_ && faults_.idCodeReceiveError) o[8] = 1;
    // Cleared in the first block, so a longer ID code has the receive error in its first object
    // only.
    idCodePending_ = false;
    o[9] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t time = i == 0 ? 0 : 1;
      o[10 + 3 * i] = static_cast<uint8_t>(time);
      o[11 + 3 * i] = static_cast<uint8_t>(time >> 8);
      o[12 + 3 * i] = bytes[at + i];
    }
    emit_(o);
  }
}

}  // namespace boxsim::quzar
