/*
 * Runs both directions of a numbered, checksummed package link. onBytes() parses incoming bytes
 * under rxMu_, then passes control bytes to control() and whole objects to the handler. send()
 * only queues; the sender thread numbers, wraps and transmits, keeping copies so that a resend
 * request can replay them. Where both locks are needed, rxMu_ is taken before txMu_, and the
 * reverse order could deadlock.
 */
#include "quzarserial/package_port.h"

#include "platform/time.h"

namespace boxsim {
namespace {

constexpr uint8_t kControl = 0x80;
constexpr uint8_t kNakBit = 0x40;
constexpr uint8_t kStop = 0x60;
constexpr uint8_t kResume = 0x61;
constexpr uint8_t kRestart = 0x7F;
constexpr uint32_t kSenderPollMs = 2;

}  // namespace

PackagePort::PackagePort(Line line, std::function<void(const Object&)> handler)
    : line_(line), handler_(std::move(handler)) {
  sender_ = plat::Thread([this](plat::Event& exit) { senderLoop(exit); });
}

PackagePort::~PackagePort() { stop(); }

void PackagePort::stop() { sender_.stop(plat::kInfinite); }

void PackagePort::reset() {
  {
    std::lock_guard<std::mutex> lock(rxMu_);
    expected_ = 0;
    lastAccepted_ = -1;
    sinceAck_ = 0;
    rx_.clear();
    ignoring_ = false;
  }
  std::lock_guard<std::mutex> lock(txMu_);
  queue_.clear();
  again_.clear();
  kept_.clear();
  txNumber_ = 0;
  stopped_ = false;
}

size_t PackagePort::queuedObjects() const {
  std::lock_guard<std::mutex> lock(txMu_);
  return queue_.size();
}

void PackagePort::corruptToPc(uint32_t n) {
  std::lock_guard<std::mutex> lock(txMu_);
  corrupt_ = n;
}
void PackagePort::dropNextToPc() {
  std::lock_guard<std::mutex> lock(txMu_);
  dropNext_ = true;
}
void PackagePort::repeatNextToPc() {
  std::lock_guard<std::mutex> lock(txMu_);
  repeatNext_ = true;
}
void PackagePort::halfNextToPc() {
  std::lock_guard<std::mutex> lock(txMu_);
  halfNext_ = true;
}
void PackagePort::loseNextFromPc() {
  std::lock_guard<std::mutex> lock(rxMu_);
  loseNext_ = true;
}

// --- from the PC ----------------------------------------------------------------

void PackagePort::control(uint8_t b) {
  if (b == kStop) {
    stopped_ = true;
    ++stops_;
  } else if (b == kResume) {
    stopped_ = false;
    ++resumes_;
    work_.set();
  } else if ((b & (kControl | kNakBit)) == (kControl | kNakBit)) {
    ++nakTaken_;
    // Set before the packages are queued again, so that the sender finds the pause already in
    // force when it sees them.
    pausedUntilMs_ = plat::tickMs() + kPostNakPauseMs;
    std::lock_guard<std::mutex> lock(txMu_);
    resendFrom(b & 0x3F);
    work_.set();
  } else if (b & kControl) {
    ++acksFromPc_;
  }
}

void PackagePort::requestResend(uint32_t now) {
  const uint8_t nak = static_cast<uint8_t>(kControl | kNakBit | expected_);
  line_.send(&nak, 1);
  ++nakSent_;
  rx_.clear();
  ignoring_ = true;
  lastByteMs_ = now;
}

void PackagePort::onBytes(const uint8_t* data, size_t n) {
  const uint32_t now = plat::tickMs();
  std::vector<Object> accepted;
  std::vector<uint8_t> controls;
  {
    std::lock_guard<std::mutex> lock(rxMu_);
    // Staleness is noticed only when more bytes arrive. The request sets lastByteMs_ to now, so
    // the quiet test below fails and this whole chunk is ignored.
    if (!rx_.empty() && now - lastByteMs_ > kStaleMs) requestResend(now);  // half a package went stale
    if (ignoring_ && now - lastByteMs_ >= kQuietMs) ignoring_ = false;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = data[i];
      lastByteMs_ = now;
      if (ignoring_) continue;
      // Control bytes are recognised only between packages; inside one, the same values are data.
      if (rx_.empty()) {
        if (b == kRestart) {
          expected_ = 0;
          lastAccepted_ = -1;
          sinceAck_ = 0;
          std::lock_guard<std::mutex> tx(txMu_);
          // queue_ is left alone: objects not yet sent simply get numbers from 0 on.
          txNumber_ = 0;
          kept_.clear();
          again_.clear();
          continue;
        }
        if (b >= 0x60) {
          controls.push_back(b);
          continue;
        }
        if (b != expected_ && static_cast<int>(b) != lastAccepted_) {
          requestResend(now);
          continue;
        }
      }
      rx_.push_back(b);
      if (rx_.size() < 2) continue;
      // The object's length byte counts itself, so the package adds just the number and the check
      // byte: length 3 means 5 bytes in all.
      const size_t total = size_t{rx_[1]} + 2;
      if (rx_[1] < 3) {
        requestResend(now);
        continue;
      }
      if (rx_.size() < total) continue;
      uint8_t sum = 0;
      // Starts at 1 because the number is not covered. Object 03 F0 02 sums to 0xF5, and check
      // byte 0x0B brings it to 0x100, which is 0 in a byte.
      for (size_t k = 1; k < total; ++k) sum = static_cast<uint8_t>(sum + rx_[k]);
      const uint8_t number = rx_[0];
      if (sum != 0 || loseNext_) {
        loseNext_ = false;
        requestResend(now);
        continue;
      }
      if (static_cast<int>(number) == lastAccepted_ && number != expected_) {
        // A repeat of what was accepted: the PC missed nothing we need.
        rx_.clear();
        continue;
      }
      accepted.emplace_back(rx_.begin() + 1, rx_.end() - 1);
      lastAccepted_ = number;
      expected_ = static_cast<uint8_t>((number + 1) % kNumbers);
      if (++sinceAck_ == kAckEvery) {
        sinceAck_ = 0;
        const uint8_t ack = static_cast<uint8_t>(kControl | number);
        line_.send(&ack, 1);
      }
      rx_.clear();
    }
  }
  // Run with rxMu_ released, so the handler may call send() or reset(). Controls go first, even
  // those that arrived behind an object in the same chunk.
  for (uint8_t c : controls) control(c);
  for (const Object& o : accepted) handler_(o);
}

// --- to the PC ------------------------------------------------------------------

void PackagePort::send(Object object) {
  // The length must fit the first byte, which is overwritten here whatever the caller put there.
  if (object.empty() || object.size() > 255) return;
  object[0] = static_cast<uint8_t>(object.size());
  {
    std::lock_guard<std::mutex> lock(txMu_);
    queue_.push_back(std::move(object));
  }
  work_.set();
}

// A number no longer kept changes nothing. With 63 kept out of 64 numbers, none occurs twice.
// Clearing again_ makes a repeated request restart the replay instead of doubling it.
void PackagePort::resendFrom(uint8_t n) {
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].number != n) continue;
    again_.clear();
    for (size_t k = i; k < kept_.size(); ++k) again_.push_back(kept_[k].bytes);
    return;
  }
}

void PackagePort::senderLoop(plat::Event& exit) {
  for (;;) {
    // The poll is needed because neither a draining line nor the end of a pause sets work_.
    if (plat::waitAny({&exit, &work_}, kSenderPollMs) == 0) return;
    for (;;) {
      if (stopped_ || line_.queued() > kLineAhead) break;
      // The signed difference survives the tick counter's wrap: at 0xFFFFFFF0 with a pause until
      // 0x54 it is -100, still waiting.
      if (static_cast<int32_t>(plat::tickMs() - pausedUntilMs_.load()) < 0) break;
      std::vector<uint8_t> package;
      bool drop = false, twice = false, half = false;
      {
        std::lock_guard<std::mutex> lock(txMu_);
        // Replays go before new objects to keep the numbers in order. They keep their old number
        // and leave the drop, repeat and half faults armed for a new package.
        if (!again_.empty()) {
          package = std::move(again_.front());
          again_.pop_front();
        } else if (!queue_.empty()) {
          const Object obj = std::move(queue_.front());
          queue_.pop_front();
          package.push_back(txNumber_);
          uint8_t sum = 0;
          for (uint8_t b : obj) {
            package.push_back(b);
            sum = static_cast<uint8_t>(sum + b);
          }
          package.push_back(static_cast<uint8_t>(0u - sum));
          // Stored before any fault is applied, so a dropped, halved or corrupted package can be
          // replayed intact.
          kept_.push_back(Sent{txNumber_, package});
          if (kept_.size() > kKept) kept_.pop_front();
          txNumber_ = static_cast<uint8_t>((txNumber_ + 1) % kNumbers);
          drop = dropNext_;
          twice = repeatNext_;
          half = halfNext_;
          dropNext_ = repeatNext_ = halfNext_ = false;
        } else {
          break;
        }
        if (corrupt_ > 0) {
          package.back() ^= 0x5A;
          --corrupt_;
        }
      }
      if (drop) continue;
      if (half) package.resize(package.size() / 2);
      line_.send(package.data(), package.size());
      if (twice) line_.send(package.data(), package.size());
    }
  }
}

}  // namespace boxsim
