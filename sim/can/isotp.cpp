/*
 * Splits an outgoing message into ISO-TP frames and reassembles an incoming one, in two
 * independent state machines driven by frames, transmit confirmations and timer expiries. The
 * sender keeps a single frame in flight: a send leaves it in WaitTxConfirm, and onTransmitted()
 * then picks between finishing, waiting for flow control, waiting out the separation time and
 * sending on. The receiver answers a first frame with flow control and appends consecutive frames
 * until the announced length is there.
 */
#include "can/isotp.h"

#include <algorithm>

namespace boxsim::can {

namespace isotp {

// 0x14 gives 20000 us and 0xF3 gives 300 us, while a reserved byte such as 0x80 ends at 127000 us,
// the slowest rate.
uint32_t separationTimeUs(uint8_t stmin) {
  if (stmin <= 0x7F) return uint32_t{stmin} * 1000;
  if (stmin >= 0xF1 && stmin <= 0xF9) return (stmin - 0xF0u) * 100;
  return 0x7F * 1000;
}

}  // namespace isotp

using isotp::FlowStatus;
using isotp::Pci;

namespace {

// Reads frame[0] unchecked, so callers test the size first. A nibble above 3 becomes a value with
// no enumerator, which onFrame() drops in its default case.
Pci pciOf(std::span<const uint8_t> frame) { return static_cast<Pci>(frame[0] >> 4); }

}  // namespace

// ---- IsoTpSender ----------------------------------------------------------

bool IsoTpSender::start(std::span<const uint8_t> message, const Options& options) {
  if (busy() || message.empty() || message.size() > isotp::kMaxMessage) return false;
  consecutiveSent_ = 0;
  options_ = options;
  message_.assign(message.begin(), message.end());
  waits_ = 0;
  blockCount_ = 0;
  sequence_ = 1;
  const uint8_t room = isotp::frameRoom(options_.addressByte);
  std::vector<uint8_t> frame;
  if (message_.size() <= room - 1u) {
    segmented_ = false;
    frame.push_back(static_cast<uint8_t>(message_.size()));
    frame.insert(frame.end(), message_.begin(), message_.end());
    offset_ = message_.size();
  } else {
    segmented_ = true;
    firstFrameOnWire_ = true;
    // The 12-bit length is spread over two bytes: 300 bytes (0x12C) start with 0x11 0x2C, followed
    // by the first 6 data bytes, or 5 with an address byte.
    frame.push_back(static_cast<uint8_t>(0x10 | (message_.size() >> 8)));
    frame.push_back(static_cast<uint8_t>(message_.size() & 0xFF));
    offset_ = room - 2u;
    frame.insert(frame.end(), message_.begin(), message_.begin() + static_cast<long>(offset_));
  }
  // Set before the send, since onTransmitted() ignores a confirmation in any other state, even one
  // that arrives from inside sendFrame.
  state_ = State::WaitTxConfirm;
  ops_.sendFrame(std::move(frame));
  return true;
}

void IsoTpSender::onTransmitted() {
  if (state_ != State::WaitTxConfirm) return;
  if (!segmented_ || offset_ >= message_.size()) {
    finish(true, {});
    return;
  }
  if (firstFrameOnWire_) {
    firstFrameOnWire_ = false;
    state_ = State::WaitFlowControl;
    startTimer(isotp::kNBsMs * 1000, &IsoTpSender::flowControlTimeout);
    return;
  }
  // Counts confirmed consecutive frames: with a block size of 2 the second confirmation stops to
  // wait for flow control. Size 0 means no more flow control for the rest of the message.
  if (blockSize_ != 0 && ++blockCount_ >= blockSize_) {
    state_ = State::WaitFlowControl;
    startTimer(isotp::kNBsMs * 1000, &IsoTpSender::flowControlTimeout);
  } else if (stminUs_ > 0) {
    state_ = State::WaitSeparationTime;
    startTimer(stminUs_, &IsoTpSender::sendConsecutiveFrame);
  } else {
    sendConsecutiveFrame();
  }
}

void IsoTpSender::onFlowControl(std::span<const uint8_t> pci) {
  if (state_ != State::WaitFlowControl || pci.size() < 3 || pciOf(pci) != Pci::FlowControl) return;
  stopTimer();
  switch (static_cast<FlowStatus>(pci[0] & 0x0F)) {
    case FlowStatus::ContinueToSend:
      blockSize_ = options_.blockSizeOverride != 0xFFFF ? options_.blockSizeOverride : pci[1];
      // An override is read in the STmin coding too, so 0xF5 means 500 us and not 245 ms.
      stminUs_ = isotp::separationTimeUs(
          options_.stminOverride != 0xFFFF ? static_cast<uint8_t>(options_.stminOverride) : pci[2]);
      blockCount_ = 0;
      sendConsecutiveFrame();
      break;
    case FlowStatus::Wait:
      // waits_ adds up over the whole message, not per block: with a limit of 2 the third WAIT
      // fails it. An accepted WAIT starts N_Bs afresh.
      if (options_.maxWaitFrames != 0 && ++waits_ > options_.maxWaitFrames) {
        finish(false, "too many WAIT frames");
      } else {
        startTimer(isotp::kNBsMs * 1000, &IsoTpSender::flowControlTimeout);
      }
      break;
    case FlowStatus::Overflow:
      finish(false, "receiver overflow");
      break;
    default:
      finish(false, "invalid flow status");
      break;
  }
}

void IsoTpSender::abort() {
  stopTimer();
  state_ = State::Idle;
  message_.clear();
}

void IsoTpSender::sendConsecutiveFrame() {
  if (options_.stopAfterConsecutiveFrames != 0 && consecutiveSent_++ >= options_.stopAfterConsecutiveFrames) {
    finish(false, "stopped sending consecutive frames");
    return;
  }
  const size_t room = isotp::frameRoom(options_.addressByte) - 1u;
  const size_t chunk = std::min(room, message_.size() - offset_);
  std::vector<uint8_t> frame;
  frame.reserve(chunk + 1);
  frame.push_back(static_cast<uint8_t>(0x20 | sequence_));
  frame.insert(frame.end(), message_.begin() + static_cast<long>(offset_),
               message_.begin() + static_cast<long>(offset_ + chunk));
  sequence_ = (sequence_ + 1) & 0x0F;
  offset_ += chunk;
  state_ = State::WaitTxConfirm;
  ops_.sendFrame(std::move(frame));
}

void IsoTpSender::flowControlTimeout() { finish(false, "N_Bs time-out"); }

// Goes idle before calling done_, so the callback finds busy() false and can start the next
// message.
void IsoTpSender::finish(bool ok, const std::string& reason) {
  stopTimer();
  state_ = State::Idle;
  message_.clear();
  if (done_) done_(ok, reason);
}

void IsoTpSender::startTimer(uint32_t us, void (IsoTpSender::*expiry)()) {
  stopTimer();
  // The expiry keeps the number of its own start. A later start or stop raises generation_, so an
  // expiry that cancelTimer came too late for compares unequal and does nothing.
  const uint64_t gen = generation_;
  timer_ = ops_.startTimer(us, [this, gen, expiry] {
    if (gen == generation_) (this->*expiry)();
  });
}

void IsoTpSender::stopTimer() {
  ++generation_;
  if (timer_) ops_.cancelTimer(timer_);
  timer_ = 0;
}

// ---- IsoTpReceiver --------------------------------------------------------

void IsoTpReceiver::onFrame(std::span<const uint8_t> pci, bool paddingError) {
  if (pci.empty()) return;
  const uint8_t room = isotp::frameRoom(options_.addressByte);
  switch (pciOf(pci)) {
    case Pci::SingleFrame: {
      const size_t len = pci[0] & 0x0F;
      if (len == 0 || len > room - 1u || len > pci.size() - 1) return;  // not a valid SF
      if (state_ != State::Idle) abort();  // a new message replaces the one in progress
      if (events_.message) events_.message({pci.begin() + 1, pci.begin() + 1 + static_cast<long>(len)},
                                           paddingError);
      break;
    }
    case Pci::FirstFrame: {
      if (pci.size() < 2 || !options_.acceptSegmented) return;
      const uint32_t len = ((pci[0] & 0x0Fu) << 8) | pci[1];
      if (len < room) return;  // would have fitted a single frame
      // Ends the old message even when the new one is then refused or left unanswered.
      if (state_ != State::Idle) abort();
      if (!options_.flowControl) return;  // the sender's N_Bs runs out
      if (options_.overflow) {
        sendFlowControl(FlowStatus::Overflow);
        return;
      }
      expected_ = len;
      message_.assign(pci.begin() + 2, pci.end());
      // Keeps message_ within expected_; the subtraction for consecutive frames below would wrap
      // around otherwise.
      if (message_.size() > expected_) message_.resize(expected_);
      sequence_ = 1;
      blockCount_ = 0;
      paddingError_ = paddingError;
      if (events_.firstFrame) events_.firstFrame(len);
      waitsLeft_ = options_.waitFrames;
      nextWaitOrContinue();
      break;
    }
    case Pci::ConsecutiveFrame: {
      if (state_ != State::WaitConsecutiveFrame) return;
      if ((pci[0] & 0x0F) != sequence_) {
        fail("wrong sequence number");
        return;
      }
      sequence_ = (sequence_ + 1) & 0x0F;
      // Cuts off padding: a 10-byte message with 6 bytes from the first frame takes 4 of the 7
      // bytes here.
      const size_t take = std::min<size_t>(pci.size() - 1, expected_ - message_.size());
      message_.insert(message_.end(), pci.begin() + 1, pci.begin() + 1 + static_cast<long>(take));
      paddingError_ = paddingError_ || paddingError;
      if (message_.size() >= expected_) {
        stopTimer();
        state_ = State::Idle;
        if (events_.message) events_.message(std::move(message_), paddingError_);
        message_.clear();
        return;
      }
      // Reached only while bytes are missing, so the last frame of a message gets no flow control
      // even when it fills a block.
      if (options_.blockSize != 0 && ++blockCount_ >= options_.blockSize) {
        blockCount_ = 0;
        sendFlowControl(FlowStatus::ContinueToSend);
      }
      startTimer(isotp::kNCrMs * 1000, &IsoTpReceiver::consecutiveFrameTimeout);
      break;
    }
    case Pci::FlowControl:
    default:
      break;  // flow control belongs to the sender; others are not ours
  }
}

// Serves as its own timer expiry: with waitFrames 2 and 20 ms, WAIT goes out at 0 and 20 ms and
// ContinueToSend at 40 ms. Consecutive frames that come before that are ignored.
void IsoTpReceiver::nextWaitOrContinue() {
  if (waitsLeft_ > 0) {
    --waitsLeft_;
    state_ = State::SendingWait;
    sendFlowControl(FlowStatus::Wait);
    startTimer(options_.waitIntervalMs * 1000, &IsoTpReceiver::nextWaitOrContinue);
    return;
  }
  state_ = State::WaitConsecutiveFrame;
  sendFlowControl(FlowStatus::ContinueToSend);
  startTimer(isotp::kNCrMs * 1000, &IsoTpReceiver::consecutiveFrameTimeout);
}

void IsoTpReceiver::consecutiveFrameTimeout() { fail("N_Cr time-out"); }

void IsoTpReceiver::abort() {
  stopTimer();
  state_ = State::Idle;
  message_.clear();
}

void IsoTpReceiver::fail(const std::string& reason) {
  abort();
  if (events_.error) events_.error(reason);
}

void IsoTpReceiver::sendFlowControl(FlowStatus fs) {
  ops_.sendFrame({static_cast<uint8_t>(0x30 | static_cast<uint8_t>(fs)), options_.blockSize,
                  options_.stmin});
}

void IsoTpReceiver::startTimer(uint32_t us, void (IsoTpReceiver::*expiry)()) {
  stopTimer();
  const uint64_t gen = generation_;
  timer_ = ops_.startTimer(us, [this, gen, expiry] {
    if (gen == generation_) (this->*expiry)();
  });
}

// An expiry does not clear timer_, so cancelTimer can get the id of a timer that has already
// fired.
void IsoTpReceiver::stopTimer() {
  ++generation_;
  if (timer_) ops_.cancelTimer(timer_);
  timer_ = 0;
}

}  // namespace boxsim::can
