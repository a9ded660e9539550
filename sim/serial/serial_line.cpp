// The box's end of a serial line (see serial_line.h).
#include "serial_line.h"

#include <algorithm>


namespace boxsim {

namespace ps = plat::serial;

namespace {

constexpr uint32_t kPollMs = 50;  // how often the threads look at their exit event

size_t index(Direction d) { return d == Direction::ToPc ? 0 : 1; }

// What a byte looks like after crossing UARTs set to different speeds: never
// the byte that was sent.
uint8_t garble(uint8_t b) { return static_cast<uint8_t>(b ^ 0xD5); }

}  // namespace

std::unique_ptr<SerialLine> SerialLine::serveVirtual(const std::string& socketPath, SerialSink& sink,
                                                     std::string* error) {
  auto end = ps::BoxEnd::listenVirtual(socketPath, error);
  if (!end) return nullptr;
  std::unique_ptr<SerialLine> line(new SerialLine(std::move(end), sink));
  // The receive thread runs from here on, so the sink may be called before the caller has the
  // returned pointer.
  line->start();
  return line;
}

std::unique_ptr<SerialLine> SerialLine::servePty(SerialSink& sink, std::string* error) {
  auto end = ps::BoxEnd::createPty(error);
  if (!end) return nullptr;
  std::unique_ptr<SerialLine> line(new SerialLine(std::move(end), sink));
  line->start();
  return line;
}

SerialLine::SerialLine(std::unique_ptr<ps::BoxEnd> end, SerialSink& sink) : end_(std::move(end)), sink_(sink) {}

void SerialLine::start() {
  receiver_ = plat::Thread([this](plat::Event& exit) { receiveLoop(exit); });
  transmitter_ = plat::Thread([this](plat::Event& exit) { transmitLoop(exit); });
}

SerialLine::~SerialLine() {
  // Both threads use this object's members, so they are stopped before those are destroyed. The
  // sink must outlive this call, as the receiver may still be calling it.
  transmitter_.stop(plat::Thread::kDefaultStopMs);
  receiver_.stop(plat::Thread::kDefaultStopMs);
}

void SerialLine::send(const uint8_t* data, size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    toPc_.insert(toPc_.end(), data, data + n);
  }
  txWork_.set();
}

bool SerialLine::waitSent(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough: the transmitter takes a chunk out before it sends it, and
  // sending_ covers that gap. Returns false if the time runs out first.
  return sentCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return toPc_.empty() && !sending_; });
}

size_t SerialLine::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return toPc_.size();
}

bool SerialLine::setModem(const ps::ModemStatus& status) { return end_->setModem(status).ok(); }

void SerialLine::setBoxBaud(uint32_t baud) {
  std::lock_guard<std::mutex> lock(mu_);
  // 0 means the box follows the PC's speed, so no mismatch can occur.
  boxBaud_ = baud;
}

ps::LineSettings SerialLine::pcSettings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pc_;
}

bool SerialLine::dtr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dtr_;
}

bool SerialLine::rts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rts_;
}

bool SerialLine::unplug() { return end_->disconnect().ok(); }

void SerialLine::corruptNext(Direction dir, uint8_t xorMask) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[index(dir)].corruptMask = xorMask;
}

void SerialLine::dropNext(Direction dir, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[index(dir)].drop = n;
}

void SerialLine::injectNoise(Direction dir, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Noise for the PC joins the send queue, so it is paced and meets the faults like other bytes.
    // Noise for the box is kept aside, and receiveLoop hands it to the sink unpaced and without
    // passing the faults.
    if (dir == Direction::ToPc) {
      toPc_.insert(toPc_.end(), bytes.begin(), bytes.end());
    } else {
      Faults& f = faults_[index(dir)];
      f.noise.insert(f.noise.end(), bytes.begin(), bytes.end());
    }
  }
  txWork_.set();
}

void SerialLine::setSilent(Direction dir, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[index(dir)].silent = on;
}

void SerialLine::clearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[0] = Faults{};
  faults_[1] = Faults{};
}

double SerialLine::bytesPerSecond() const {
  // Reads shared settings without locking, so the caller must hold mu_. At 9600 baud and 10 bits
  // per character the result is 960.
  uint32_t baud = boxBaud_ != 0 ? boxBaud_ : pc_.baud;
  return static_cast<double>(baud) / pc_.bitsPerChar();
}

std::vector<uint8_t> SerialLine::pass(Direction dir, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  Faults& f = faults_[index(dir)];
  // Silence comes first and leaves pending drops and corruption untouched for later bytes.
  if (f.silent) return {};
  const bool mismatch = boxBaud_ != 0 && boxBaud_ != pc_.baud;
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Dropped bytes do not use up the corruption, which hits the first byte that survives: with
    // drop 2 and mask 0x01, the bytes 10 20 30 40 come out as 31 40 when the speeds match.
    if (f.drop > 0) {
      --f.drop;
      continue;
    }
    uint8_t b = mismatch ? garble(data[i]) : data[i];
    if (f.corruptMask != 0) {
      b ^= f.corruptMask;
      f.corruptMask = 0;
    }
    out.push_back(b);
  }
  return out;
}

// Hands bytes from the PC to the sink no faster than the line carries them.
void SerialLine::deliver(plat::Event& exit, const std::vector<uint8_t>& bytes) {
  // The pacer is a member, so its credit carries over from one data event to the next.
  Pacer& pacer = toBox_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pacer.setRate(bytesPerSecond());
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // At 960 bytes per second the bucket holds at most 9.6 bytes, so no more than 9 pass at once.
    // With no credit left, the wait for one byte is 2 ms.
    size_t k = std::min(pacer.allowance(Pacer::Clock::now()), bytes.size() - off);
    if (k == 0) {
      if (exit.wait(pacer.waitMs())) return;
      continue;
    }
    // Paid for before the faults apply, so dropped or silenced bytes still take their line time.
    pacer.consume(k);
    std::vector<uint8_t> got = pass(Direction::ToBox, bytes.data() + off, k);
    if (!got.empty()) sink_.onBytes(got.data(), got.size());
    off += k;
  }
}

void SerialLine::receiveLoop(plat::Event& exit) {
  for (;;) {
    std::vector<uint8_t> noise;
    {
      std::lock_guard<std::mutex> lock(mu_);
      noise.swap(faults_[index(Direction::ToBox)].noise);
    }
    // The sink is called without mu_ here and for the events below, because it may call back into
    // send() or other members that lock it.
    if (!noise.empty()) sink_.onBytes(noise.data(), noise.size());

    ps::LineEvent ev;
    ps::Result r = end_->next(&ev, kPollMs, &exit);
    if (r.error == ps::Error::Cancelled) return;
    if (!r.ok()) {
      // A timeout has already waited kPollMs inside next(), so only other errors need this pause
      // to keep the loop from spinning.
      if (r.error != ps::Error::Timeout && exit.wait(kPollMs)) return;  // pace a failing end
      continue;
    }
    switch (ev.type) {
      case ps::LineEvent::Type::Connected:
        sink_.onConnect();
        break;
      case ps::LineEvent::Type::Disconnected: {
        std::lock_guard<std::mutex> lock(mu_);
        dtr_ = rts_ = false;
      }
        sink_.onDisconnect();
        break;
      case ps::LineEvent::Type::Data:
        // Blocks this thread while the bytes are paced, so a line change that follows them reaches
        // the sink after them.
        deliver(exit, ev.data);
        break;
      case ps::LineEvent::Type::Lines: {
        std::lock_guard<std::mutex> lock(mu_);
        dtr_ = ev.dtr;
        rts_ = ev.rts;
      }
        sink_.onLines(ev.dtr, ev.rts);
        break;
      case ps::LineEvent::Type::Settings: {
        std::lock_guard<std::mutex> lock(mu_);
        pc_ = ev.line;
      }
        sink_.onSettings(ev.line);
        break;
      case ps::LineEvent::Type::Break:
        sink_.onBreak(ev.breakOn);
        break;
    }
  }
}

void SerialLine::transmitLoop(plat::Event& exit) {
  // The rate of 0 is raised to 1 by the pacer and replaced by the real one before the first
  // allowance is taken.
  Pacer pacer(0);
  for (;;) {
    // Index 0 is the exit event; new work and a timeout both lead to a look at the queue.
    if (plat::waitAny({&exit, &txWork_}, kPollMs) == 0) return;
    for (;;) {
      std::vector<uint8_t> chunk;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (toPc_.empty()) {
          sending_ = false;
          sentCv_.notify_all();
          break;
        }
        pacer.setRate(bytesPerSecond());
        size_t k = std::min(pacer.allowance(Pacer::Clock::now()), toPc_.size());
        chunk.assign(toPc_.begin(), toPc_.begin() + static_cast<long>(k));
        toPc_.erase(toPc_.begin(), toPc_.begin() + static_cast<long>(k));
        // Set under the same lock that removes the chunk, so waitSent() cannot see an empty queue
        // while bytes are still in hand.
        sending_ = k > 0;
      }
      if (chunk.empty()) {
        if (exit.wait(pacer.waitMs())) return;
        continue;
      }
      pacer.consume(chunk.size());
      // Called after mu_ is released, since pass() locks it itself.
      std::vector<uint8_t> out = pass(Direction::ToPc, chunk.data(), chunk.size());
      if (!out.empty()) end_->send(out.data(), out.size());  // no PC: the bytes are lost
    }
  }
}

}  // namespace boxsim
