/*
 * Carries objects over a serial line in numbered, checksummed packages and recovers lost ones in
 * both directions. The poll thread drives it through pollRound, which sends flow bytes, pumps
 * queued objects out, repeats an open NAK and runs the receive procedure; onBytesArrived runs that
 * procedure sooner. A received package is kept in last_ with ready_ set until take copies it out,
 * and receiving stands still meanwhile. Sent packages stay in a ring until the box confirms them,
 * so a NAK can be answered from there. All of this state is guarded by mu_.
 */
#include "PackageLink.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform/time.h"

namespace quzarserial {
namespace {

// Package numbers end at 63, so this bit alone tells a control byte from a package header.
constexpr uint8_t kControl = 0x80;
constexpr uint8_t kNakBit = 0x40;
constexpr uint8_t kGroupGlob = 0x02;
constexpr uint8_t kGeneralErrorInd = 0xFF;
// A drain gives up after this many rounds of a line that never goes quiet
// (a flooding box), so the caller is never held for long.
constexpr int kMaxDrainRounds = 50;

// Returned as unsigned long long to match %11llu, whatever type uint64_t is on the platform.
unsigned long long ms() { return plat::tickUs() / 1000; }

}  // namespace

PackageLink::PackageLink(LinePort& port, ObjectSource& source, Log& log, uint32_t pollPeriodMs,
                         std::function<void(const std::string&)> lost)
    : port_(port), source_(source), log_(log), pollPeriodMs_(pollPeriodMs), lost_(std::move(lost)) {}

uint64_t PackageLink::tick() const { return plat::tickUs() / 1000; }

// mu_ is not recursive: public methods take it and then call the Locked variants, which must not
// lock it again.
void PackageLink::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  resetLocked();
}

void PackageLink::setPollPeriod(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  pollPeriodMs_ = ms;
}

void PackageLink::resetLocked() {
  expected_ = 0;
  // Matches no header, so before the first accepted package a wrong number gets a NAK instead of
  // being compared as a repeat.
  lastAccepted_ = -1;
  lastSize_ = 0;
  rxCount_ = 0;
  nakPending_ = false;
  nakRepeat_ = kNakRepeatPeriods;
  rxTimeout_ = kRxTimeoutPeriods;
  timeoutMark_ = false;
  errorCountdown_ = kErrorsInARow;
  ackCountdown_ = kAckEvery;
  repeatState_ = 0;
  inputStopped_ = false;
  errorPending_ = false;
  ready_.store(false, std::memory_order_release);
  txNumber_ = 0;
  sentHead_ = sentCount_ = 0;
  resendAt_ = SIZE_MAX;
  lastConfirmMs_ = tick();
  pauseRequestMs_ = 0;
  pauseUntilMs_ = 0;
}

bool PackageLink::inputStopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inputStopped_;
}

uint8_t PackageLink::expectedNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expected_;
}

uint8_t PackageLink::transmitNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  return txNumber_;
}

size_t PackageLink::unconfirmed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sentCount_;
}

// --- port access ------------------------------------------------------------

bool PackageLink::readByte(uint8_t* b) {
  if (port_.read(b, 1) != 1) return false;
  // A byte read here reloads the count, so it runs over poll rounds in which the package makes no
  // progress.
  rxTimeout_ = kRxTimeoutPeriods;
  return true;
}

void PackageLink::writeByte(uint8_t b) { port_.write(&b, 1); }

// --- the poll thread's round ------------------------------------------------

void PackageLink::flowControl() {
  // Two thresholds keep the line from toggling: with 20,000 bytes queued neither branch applies
  // and the present state stays.
  const size_t in = port_.inQueue();
  if (!inputStopped_ && in > kInputHigh) {
    writeByte(kStop);
    inputStopped_ = true;
  } else if (inputStopped_ && in < kInputLow) {
    writeByte(kResume);
    inputStopped_ = false;
  }
}

bool PackageLink::pollRound() {
  std::lock_guard<std::mutex> lock(mu_);
  // Before the pump, because a stop byte written after it would queue behind the packages just
  // written.
  flowControl();
  pumpLocked();
  // nak() reloads this count, so the first repeat follows 40 rounds after the NAK, 400 ms at a
  // period of 10 ms.
  if (--nakRepeat_ <= 0) {
    nakRepeat_ = kNakRepeatPeriods;
    if (nakPending_) {
      writeByte(static_cast<uint8_t>(kControl | kNakBit | expected_));
      if (log_.on()) log_.write("\n%11llu tx NAK repeated NAK - req package: 0x%02x *******", ms(), expected_);
    }
  }
  // last_ still holds the package the client has not taken; receiving now would overwrite it.
  if (ready_.load(std::memory_order_relaxed)) return false;
  // Counts only inside a begun package, as an idle line is no error. Ten rounds bring the count
  // from 10 to 0, the next one sets the mark, and receiveLocked turns it into a NAK in that same
  // round.
  if (rxCount_ > 0) {
    if (rxTimeout_ == 0) {
      timeoutMark_ = true;
    } else {
      --rxTimeout_;
    }
  }
  return receiveLocked();
}

bool PackageLink::onBytesArrived() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ready_.load(std::memory_order_relaxed)) return false;
  return receiveLocked();
}

// --- receiving ----------------------------------------------------------------

void PackageLink::boxControl(uint8_t b) {
  // The low six bits are the number: 0x85 confirms up to 5, 0xC5 asks for 5 again.
  const uint8_t n = b & 0x3F;
  if (b & kNakBit) {
    pauseRequestMs_ = kPostNakPauseMs;
    if (log_.on()) log_.write("\n%11llu NAK from TX: %02x ******* PC->MC data lost !!!", ms(), b);
    resendFrom(n);
  } else {
    if (log_.on()) log_.write("\n%11llu ACK from TX: %02x", ms(), b);
    confirmUpTo(n);
  }
}

bool PackageLink::receiveLocked() {
  // Progress lives in rx_ and rxCount_ between calls: 0 waits for a header, 1 for the length byte,
  // 2 for the rest. A lack of bytes returns false, and the next call goes on from there.
  for (;;) {
    if (timeoutMark_) {
      nak(NakReason::Timeout, 0);
      return false;
    }
    if (rxCount_ == 0) {
      uint8_t h = 0;
      for (;;) {
        if (!readByte(&h)) return false;
        if ((h & kControl) == 0) break;
        boxControl(h);
      }
      if (nakPending_) {
        // While a NAK is open, packages the box sent behind the lost one are dropped without a
        // further NAK; the repeat in pollRound asks again if the wanted one does not come.
        if (h != expected_) {
          drainInput();
          return false;
        }
        nakPending_ = false;
      } else if (h != expected_) {
        // With 6 expected and 5 accepted last, a header 5 is a possible repeat and is compared
        // below, while a header 7 means a gap and gets a NAK.
        if (static_cast<int>(h) != lastAccepted_) {
          nak(NakReason::Number, h);
          return false;
        }
        repeatState_ = 1;
      }
      rx_[0] = h;
      rxCount_ = 1;
    }
    if (rxCount_ == 1) {
      if (!readByte(&rx_[1])) return false;
      rxCount_ = 2;
      // The length byte counts itself, so 2 is the least that still has a group byte, which take()
      // reads.
      if (rx_[1] < 2) {
        nak(NakReason::Length, 0);
        return false;
      }
    }
    // Number and check byte come on top of the object. At most 255 + 2 = 257 bytes, which fit rx_.
    const size_t total = size_t{rx_[1]} + 2;
    if (rxCount_ < total) {
      const size_t rest = total - rxCount_;
      // The rest is read in one piece. Bytes waiting in the queue do not reload the time-out, so
      // the whole rest must arrive before it runs out.
      if (port_.inQueue() < rest) return false;
      if (port_.read(rx_ + rxCount_, rest) != rest) return false;
      rxCount_ = total;
      rxTimeout_ = kRxTimeoutPeriods;
    }
    uint8_t sum = 0;
    // Starts at 1 because the number is not covered by the sum: 04 03 02 00 F7 adds up to 0x100,
    // which is 0 in a byte.
    for (size_t i = 1; i < total; ++i) sum = static_cast<uint8_t>(sum + rx_[i]);
    if (sum != 0) {
      nak(NakReason::Checksum, 0);
      return false;
    }
    bool became = false;
    if (repeatState_ == 1) {
      if (lastSize_ != total || std::memcmp(last_, rx_, total) != 0) {
        nak(NakReason::Repeat, rx_[0]);
        return false;
      }
      if (log_.on()) log_.write("\n%11llu ignore double received package: 0x%02x", ms(), rx_[0]);
      repeatState_ = 2;
      ackCountdown_ = kAckEvery;
      // Confirms the package before the expected one; the added kNumbers keeps the wrap right:
      // expected 0 gives 63, sent as 0xBF.
      const uint8_t ack = static_cast<uint8_t>(kControl | ((expected_ + kNumbers - 1) % kNumbers));
      writeByte(ack);
      if (log_.on()) log_.write("\n%11llu Send ACK: 0x%02x", ms(), ack);
    } else {
      // After a reset, packages 0 to 30 count from 32 down to 1, and number 31 is answered with
      // 0x9F.
      if (ackCountdown_ <= 1) {
        ackCountdown_ = kAckEvery;
        const uint8_t ack = static_cast<uint8_t>(kControl | rx_[0]);
        writeByte(ack);
        if (log_.on()) log_.write("\n%11llu Send ACK: 0x%02x", ms(), ack);
      } else {
        --ackCountdown_;
      }
      // The copy serves take() and later the comparison with a repeat, so it stays after the
      // client has taken it. It must be complete before ready_ is set.
      std::memcpy(last_, rx_, total);
      lastSize_ = total;
      lastAccepted_ = rx_[0];
      expected_ = static_cast<uint8_t>((rx_[0] + 1) % kNumbers);
      ready_.store(true, std::memory_order_release);
      became = true;
    }
    rxCount_ = 0;
    errorCountdown_ = kErrorsInARow;
    // A repeat brings the client nothing new, so the loop looks at once for the package behind it.
    if (repeatState_ == 2) {
      repeatState_ = 0;
      continue;
    }
    return became;
  }
}

// Asks for expected_ again and discards the package in progress. The fifth counted error without a
// good package or matching repeat between queues the general error for take(); length errors do
// not count.
void PackageLink::nak(NakReason reason, uint8_t got) {
  nakPending_ = true;
  nakRepeat_ = kNakRepeatPeriods;
  writeByte(static_cast<uint8_t>(kControl | kNakBit | expected_));
  if (log_.on()) {
    switch (reason) {
      case NakReason::Timeout:
        log_.write("\n%11llu tx NAK because timeout - req package: 0x%02x *******", ms(), expected_);
        break;
      case NakReason::Number:
        log_.write("\n%11llu tx NAK because 0x%02x != req package: 0x%02x *******", ms(), got, expected_);
        break;
      case NakReason::Length:
        log_.write("\n%11llu tx NAK because length < 2 - req package: 0x%02x *******", ms(), expected_);
        break;
      case NakReason::Checksum:
        log_.write("\n%11llu tx NAK because ChkSum-ERR - req package: 0x%02x *******", ms(), expected_);
        break;
      case NakReason::Repeat:
        log_.write("\n%11llu tx NAK because 0x%02x != req package: 0x%02x ***#2**", ms(), got, expected_);
        break;
    }
  }
  if (reason != NakReason::Length && --errorCountdown_ <= 0) {
    errorCountdown_ = kErrorsInARow;
    errorPending_ = true;
    ready_.store(true, std::memory_order_release);
  }
  if (reason == NakReason::Timeout) {
    // What came of the broken package is stale; left in the queue it would
    // be taken for the header of the package sent again.
    uint8_t junk[256];
    while (port_.read(junk, sizeof junk) > 0) {
    }
    timeoutMark_ = false;
    rxTimeout_ = kRxTimeoutPeriods;
  } else {
    drainInput();
  }
  rxCount_ = 0;
  repeatState_ = 0;
}

void PackageLink::drainInput() {
  if (log_.on()) {
    log_.write("\n%11llu RX buffer, ignore RXed - ComStat InQue: %lu, OutQue: %lu", ms(),
               static_cast<unsigned long>(port_.inQueue()), static_cast<unsigned long>(port_.outQueue()));
  }
  uint8_t junk[512];
  // Runs with mu_ held, so other callers wait too: at most 50 rounds of two periods, 1 s at a
  // period of 10 ms.
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    while (port_.read(junk, sizeof junk) > 0) {
    }
    plat::sleepUnscaled(2 * pollPeriodMs_);
    if (port_.inQueue() == 0) break;
  }
  if (log_.on()) log_.write("\n%11llu RX buffer, ignore RXed - ready.", ms());
}

bool PackageLink::take(uint8_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ready_.load(std::memory_order_relaxed)) return false;
  if (errorPending_) {
    // Length 4 + text: the terminating zero travels with the text.
    const size_t textLength = std::strlen(kRepeatedErrorText);
    // Three bytes stand before the text and a zero behind it: a text of 10 characters gives length
    // 14.
    out[0] = static_cast<uint8_t>(4 + textLength);
    out[1] = kGroupGlob;
    out[2] = kGeneralErrorInd;
    std::memcpy(out + 3, kRepeatedErrorText, textLength + 1);
    if (log_.on()) log_.write("\n%11llu %s *******", ms(), kRepeatedErrorText);
    errorPending_ = false;
    ready_.store(false, std::memory_order_release);
    return true;
  }
  // Leaves out the number in front and the check byte behind.
  const uint8_t* obj = last_ + 1;
  const size_t length = lastSize_ - 2;
  if (log_.on()) {
    log_.write("\n%11llu>", ms());
    for (size_t i = 0; i < length; ++i) log_.write(" %02x", obj[i]);
    log_.write(" <");
  }
  if (isCompactCan(obj[1])) {
    can_.convert(obj, length, out);
  } else {
    std::memcpy(out, obj, length);
  }
  // Cleared once the object is copied, since the receive that follows may refill last_ and set the
  // flag again. Another call of take() then finds that package.
  ready_.store(false, std::memory_order_release);
  receiveLocked();
  return true;
}

// --- sending ----------------------------------------------------------------

void PackageLink::dropSent(size_t n) {
  n = std::min(n, sentCount_);
  sentHead_ = (sentHead_ + n) % kNumbers;
  sentCount_ -= n;
  // resendAt_ counts from the oldest package, so it moves with the head: 5 becomes 2 when three
  // are dropped, and 0 when more than five are.
  if (resendAt_ != SIZE_MAX) resendAt_ = resendAt_ > n ? resendAt_ - n : 0;
  if (resendAt_ != SIZE_MAX && resendAt_ >= sentCount_) resendAt_ = SIZE_MAX;
}

// Confirms everything up to the number: with 10, 11 and 12 open, an ACK for 11 leaves 12. A number
// not in the window changes nothing.
void PackageLink::confirmUpTo(uint8_t number) {
  for (size_t i = 0; i < sentCount_; ++i) {
    if (sent(i).number != number) continue;
    dropSent(i + 1);
    lastConfirmMs_ = tick();
    return;
  }
}

void PackageLink::resendFrom(uint8_t number) {
  lastConfirmMs_ = tick();
  if (number == txNumber_) {
    // The box has every package: nothing to send again.
    dropSent(sentCount_);
    resendAt_ = SIZE_MAX;
    return;
  }
  for (size_t i = 0; i < sentCount_; ++i) {
    if (sent(i).number != number) continue;
    // Asking for n also confirms what came before it: with 10 to 14 open, a NAK for 12 drops 10
    // and 11, and sending restarts at 12.
    dropSent(i);
    resendAt_ = 0;
    return;
  }
  // Already taken as delivered, or never sent: it cannot be sent again.
  char text[96];
  // sentObject_ outlives the ring entry, so the object can still be named; the six-bit number
  // keeps the index in range.
  std::snprintf(text, sizeof text, "QZ-DLL: serial send package 0x%02x lost - object 0x%02x 0x%02x not sent",
                number, sentObject_[number][0], sentObject_[number][1]);
  if (log_.on()) log_.write("\n%11llu %s *******", ms(), text);
  dropSent(sentCount_);
  resendAt_ = SIZE_MAX;
  if (lost_) lost_(text);
}

void PackageLink::pump() {
  std::lock_guard<std::mutex> lock(mu_);
  pumpLocked();
}

void PackageLink::pumpLocked() {
  // Set again below only where the pump stops for room.
  roomWait_.store(false, std::memory_order_relaxed);
  const uint64_t now = tick();
  if (pauseUntilMs_ != 0) {
    if (now < pauseUntilMs_) return;
    pauseUntilMs_ = 0;
    if (log_.on()) log_.write("\n%11llu post-NAK-TxSleep ready", ms());
  } else if (pauseRequestMs_ != 0) {
    const size_t outQ = port_.outQueue();
    // The pause starts once the output queue is nearly empty, so that it falls on the line and not
    // on bytes still going out.
    if (outQ > 5) return;
    pauseUntilMs_ = now + pauseRequestMs_;
    if (log_.on()) {
      log_.write("\n%11llu post-NAK-TxSleep: %11llu, InQue: %lu, OutQue: %lu", ms(),
                 static_cast<unsigned long long>(pauseRequestMs_), static_cast<unsigned long>(port_.inQueue()),
                 static_cast<unsigned long>(outQ));
    }
    pauseRequestMs_ = 0;
    return;  // the box has just lost data: let the line go quiet first
  }
  // No packages go out until the one asked for from the box has come.
  if (nakPending_) return;

  // Packages the box asked for again go first, in their order.
  while (resendAt_ != SIZE_MAX) {
    const Sent& s = sent(resendAt_);
    // A 6-byte package needs at least 29 free bytes.
    if (s.size + kTxSpare >= port_.outFree()) {
      roomWait_.store(true, std::memory_order_relaxed);
      return;
    }
    port_.write(s.bytes, s.size);
    if (++resendAt_ >= sentCount_) resendAt_ = SIZE_MAX;
  }

  for (;;) {
    // 63 of 64 numbers, so that txNumber_ is not also the number of an open package; resendFrom
    // relies on this to read a NAK for txNumber_ as everything received.
    if (sentCount_ >= kMaxUnconfirmed) {
      if (tick() - lastConfirmMs_ < kWindowStallMs) return;
      dropSent(1);  // the box stays silent: taken as delivered
      lastConfirmMs_ = tick();
    }
    const uint8_t* obj = source_.front();
    if (obj == nullptr || obj[0] == 0) return;
    const size_t length = obj[0];
    if (length + 2 + kTxSpare >= port_.outFree()) {
      roomWait_.store(true, std::memory_order_relaxed);
      return;
    }
    // The stall clock starts with the first open package, otherwise idle time before it would
    // count.
    if (sentCount_ == 0) lastConfirmMs_ = tick();
    Sent& s = sent(sentCount_);
    s.number = txNumber_;
    s.size = static_cast<uint16_t>(length + 2);
    s.bytes[0] = txNumber_;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
      s.bytes[1 + i] = obj[i];
      sum = static_cast<uint8_t>(sum + obj[i]);
    }
    // Makes object and check byte add up to 0: 04 03 02 00 sums to 9, so the check byte is 0xF7.
    s.bytes[length + 1] = static_cast<uint8_t>(0u - sum);
    sentObject_[txNumber_][0] = length > 1 ? obj[1] : 0;
    sentObject_[txNumber_][1] = length > 2 ? obj[2] : 0;
    // Only after the copy, because obj is valid no longer than this.
    source_.pop();
    ++sentCount_;
    port_.write(s.bytes, s.size);
    txNumber_ = static_cast<uint8_t>((txNumber_ + 1) % kNumbers);
  }
}

}  // namespace quzarserial
