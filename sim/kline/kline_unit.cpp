/*
 * Simulates a control unit that sleeps on a K-line until an initialisation wakes it, then answers
 * requests or blocks. Each transmission on the line is sorted by its symbol and then by the unit's
 * state, which decides whether it is an initialisation step, a mode byte, a block or a request.
 * Answers are scheduled with a delay rather than sent at once. Accepted traffic renews an activity
 * time, and falling asleep is noticed only when the next request or block arrives too late.
 */
#include "kline/kline_unit.h"

#include "kline/kline_wire.h"
#include "platform/time.h"

namespace boxsim::kline {

namespace {

constexpr uint8_t kStartCommunication = 0x81;
constexpr uint8_t kStopCommunication = 0x82;
constexpr uint8_t kTesterPresent = 0x3E;
constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kPositive = 0x40;
constexpr uint8_t kLastObdService = 0x0A;
constexpr uint8_t kIso9141Answer = 0x48;
constexpr uint8_t kIso9141AnswerTarget = 0x6B;
constexpr uint8_t kIso9141RequestTarget = 0x6A;
// How long the unit waits for the tester's inverted key byte 2 before it
// sends its inverted address anyway (testers that skip that byte).
constexpr uint32_t kInvertedKeyByteWaitMs = 60;

}  // namespace

Unit::Unit(UnitConfig config, std::shared_ptr<line::LineBus> bus)
    : config_(std::move(config)), bus_(std::move(bus)) {
  bus_->attach(this);
}

Unit::~Unit() { bus_->detach(this); }

void Unit::touch() { lastActivityUs_ = plat::tickUs(); }

// No timer puts the unit to sleep; callers compare the times when traffic arrives. With the
// default P3_MAX, exactly 5000 ms still counts as awake.
bool Unit::asleepByIdle() const {
  return plat::tickUs() - lastActivityUs_ > uint64_t{config_.p3MaxMs} * 1000;
}

// The delay counts from this call, not from the end of an earlier answer, so callers sending
// several pieces must add up the delays themselves.
void Unit::sendBytes(std::vector<uint8_t> bytes, uint32_t delayMs) {
  const uint32_t duration = line::byteTimeUs(bytes.size(), config_.baud, 10, config_.p1Us);
  bus_->schedule(this, delayMs * 1000, [this, bytes = std::move(bytes), duration]() mutable {
    line::Transmission t;
    t.bytes = std::move(bytes);
    t.bitRate = config_.baud;
    bus_->transmit(this, std::move(t), duration);
  });
}

void Unit::onTransmission(const line::Transmission& t) {
  switch (t.symbol) {
    case line::Symbol::FiveBaudAddress:
      if (!t.bytes.empty()) onFiveBaudAddress(t.bytes[0]);
      return;
    case line::Symbol::WakeUp:
      // Replaces whatever state the unit was in, so an awake unit needs a new initialisation too.
      state_ = State::WokenUp;
      return;
    case line::Symbol::Break:
      return;
    case line::Symbol::Bytes:
      break;
  }
  // The unit's UART runs at its own baud rate: other rates are framing errors.
  if (!line::ratesMatch(t.bitRate, config_.baud)) return;
  // Until the timer gives up, anything but the inverted key byte is ignored and does not restart
  // the wait.
  if (state_ == State::WaitInvertedKeyByte2) {
    if (t.bytes.size() == 1 && t.bytes[0] == static_cast<uint8_t>(~config_.keyByte2)) {
      bus_->cancel(invertedTimer_);
      state_ = State::Awake;
      touch();
      sendBytes({static_cast<uint8_t>(~initAddress_)}, config_.w4Ms);
      // The inverted address goes out only after W4, so W4 is added: 30 + 200 = 230 ms from now by
      // default.
      modeByteUntilUs_ = plat::tickUs() + (uint64_t{config_.w4Ms} + kModeByteWaitMs) * 1000;
    }
    return;
  }
  const bool modeByte = state_ == State::Awake && t.bytes.size() == 1 && plat::tickUs() < modeByteUntilUs_;
  // The window serves one transmission only; a longer message closes it as well.
  modeByteUntilUs_ = 0;
  if (modeByte && !config_.idCode.empty() && !config_.silent) {
    state_ = State::Blocks;
    touch();
    sendBytes({config_.subKeyByte1, config_.subKeyByte2}, config_.w4Ms);
    // Both delays start now: by default the sub key bytes go out after 30 ms and the ID code after
    // 60 ms.
    sendBytes(config_.idCode, config_.w4Ms + config_.p2Ms);
    return;
  }
  if (state_ == State::Blocks) return onBlock(t);
  onRequest(t);
}

void Unit::onFiveBaudAddress(uint8_t address) {
  if (address != config_.address && address != kFunctionalObd) {
    state_ = State::Asleep;  // another unit's initialisation
    return;
  }
  initAddress_ = address;
  if (!config_.answersFiveBaud) {
    // Woken by the initialisation that another unit answers.
    state_ = State::Awake;
    touch();
    return;
  }
  state_ = State::SendingKeyBytes;
  // The delays all count from the end of the address. With the defaults the sync byte starts at 60
  // ms, key byte 1 at 71 and key byte 2 at 77; the extra milliseconds make room for bytes of about
  // 1 ms at 10400 baud.
  sendBytes({kSync}, config_.w1Ms);
  sendBytes({config_.keyByte1}, config_.w1Ms + config_.w2Ms + 1);
  const uint32_t kb2At = config_.w1Ms + config_.w2Ms + config_.w3Ms + 2;
  // Not sent through sendBytes, because the state has to change at the moment key byte 2 goes out.
  bus_->schedule(this, kb2At * 1000, [this] {
    line::Transmission t;
    t.bytes = {config_.keyByte2};
    t.bitRate = config_.baud;
    bus_->transmit(this, std::move(t), line::byteTimeUs(1, config_.baud));
    state_ = State::WaitInvertedKeyByte2;
    invertedTimer_ = bus_->schedule(this, (kInvertedKeyByteWaitMs + 2) * 1000, [this] {
      // The tester's byte or a new initialisation may have changed the state meanwhile.
      if (state_ != State::WaitInvertedKeyByte2) return;
      state_ = State::Awake;
      touch();
      sendInvertedAddress();
    });
  });
}

void Unit::sendInvertedAddress() {
  sendBytes({static_cast<uint8_t>(~initAddress_)}, 0);
  modeByteUntilUs_ = plat::tickUs() + uint64_t{kModeByteWaitMs} * 1000;
}

void Unit::onBlock(const line::Transmission& t) {
  if (asleepByIdle()) {
    state_ = State::Asleep;
    return;
  }
  const auto& b = t.bytes;
  // 02 09 0B passes, as 02 + 09 = 0B. A bad block gets no acknowledge and does not keep the unit
  // awake.
  if (b.size() < 2 || checksum(std::span<const uint8_t>(b).first(b.size() - 1)) != b.back()) return;
  touch();
  if (!config_.blockAck.empty()) sendBytes(config_.blockAck, config_.p2Ms + config_.lateMs);
}

void Unit::onRequest(const line::Transmission& t) {
  auto m = parse(t.bytes);
  if (!m) return;
  const bool iso9141 = m->addressing == Addressing::Iso9141;
  // A message without address bytes is accepted by every unit that hears it.
  const bool forMe = iso9141 ? m->target == kIso9141RequestTarget
                             : (m->addressing == Addressing::Functional && m->target == kFunctionalObd) ||
                                   (m->addressing == Addressing::Physical && m->target == config_.address) ||
                                   m->addressing == Addressing::None;
  if (!forMe || m->data.empty()) return;
  const uint8_t service = m->data[0];

  // After a wake-up pattern only StartCommunication gets through; other requests are dropped and
  // leave the unit waiting for it.
  if (state_ == State::WokenUp && service == kStartCommunication && !iso9141) {
    state_ = State::Awake;
    touch();
    // Stays awake without answering, so later requests are still served.
    if (!config_.answersFastInit) return;
  } else if (state_ != State::Awake) {
    return;
  } else if (asleepByIdle()) {
    state_ = State::Asleep;
    return;
  } else {
    touch();
  }

  std::vector<uint8_t> answer;
  if (service == kStartCommunication) {
    answer = {static_cast<uint8_t>(kStartCommunication + kPositive), config_.fastKeyByte1,
              config_.fastKeyByte2};
  } else if (service == kStopCommunication) {
    answer = {static_cast<uint8_t>(kStopCommunication + kPositive)};
    // The answer still goes out, because sendBytes does not look at the state.
    state_ = State::Asleep;
  } else if (service == kTesterPresent) {
    answer = {static_cast<uint8_t>(kTesterPresent + kPositive)};
  } else if (auto a = line::obdAnswer(config_.obd, m->data)) {
    answer = std::move(*a);
  } else if (service >= 0x01 && service <= kLastObdService) {
    return;  // OBD units stay silent for what they do not support
  } else if (m->addressing == Addressing::Physical) {
    // Only a request to the unit's own address is refused aloud: service 0x22 gives 7F 22 11.
    answer = {kNegativeResponse, service, kServiceNotSupported};
  } else {
    return;
  }

  std::vector<uint8_t> out;
  if (iso9141) {
    out = {kIso9141Answer, kIso9141AnswerTarget, config_.address};
  } else if (answer.size() < 64) {
    // The low six bits hold the length, so three bytes of answer give 0x83. From 64 bytes on, the
    // length moves to a byte of its own.
    out = {static_cast<uint8_t>(0x80 | answer.size()), m->source, config_.address};
  } else {
    out = {0x80, m->source, config_.address, static_cast<uint8_t>(answer.size())};
  }
  out.insert(out.end(), answer.begin(), answer.end());
  // Checked this late so that a silent unit still wakes and sleeps like an answering one.
  if (config_.silent) return;
  std::vector<uint8_t> wire = withChecksum(out);
  // Applied after the checksum is added, so the fault shows. An index past the end leaves the
  // answer intact.
  if (config_.brokenByte >= 0 && static_cast<size_t>(config_.brokenByte) < wire.size())
    wire[static_cast<size_t>(config_.brokenByte)] ^= 0xFF;
  sendBytes(std::move(wire), config_.p2Ms + config_.lateMs);
}

}  // namespace boxsim::kline
