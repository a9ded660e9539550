#include "can/can_bus.h"

#include <algorithm>
#include <atomic>

namespace boxsim::can {

namespace {

// Arbitration: the lower identifier wins; a standard frame beats an extended
// one with the same base identifier (its IDE bit is dominant).
uint64_t arbitrationKey(const CanFrame& f) {
  return f.extended ? (uint64_t{f.id} << 1) | 1 : (uint64_t{f.id & 0x7FF} << 19);
}

// Two controllers understand each other when their rates differ by 1 % at
// most (the oscillator tolerance classic CAN bit timing absorbs).
bool sameRate(uint32_t a, uint32_t b) {
  const uint32_t hi = std::max(a, b), lo = std::min(a, b);
  return uint64_t{hi - lo} * 100 <= hi;
}

constexpr uint32_t kErrorPassive = 128;
constexpr uint32_t kTransmitErrorStep = 8;
constexpr uint32_t kMaxReceiveErrors = 255;

}  // namespace

// Floods the bus from a node of its own. Keeps two frames queued so the
// frames follow each other back to back, as a controller with several
// transmit buffers would send them; with a pace, frame n is queued no
// earlier than n / pace seconds after the start (a paced sender that falls
// behind catches up at once). Runs on the bus thread only, from start on.
class CanBus::Flooder : public CanNode {
 public:
  Flooder(CanBus& bus, uint32_t id, bool extended, uint32_t count, uint8_t len, uint32_t framesPerSecond)
      : bus_(bus),
        id_(id),
        extended_(extended),
        count_(count),
        len_(std::min<uint8_t>(len, 8)),
        framesPerSecond_(framesPerSecond) {}
  void start() {
    if (count_ == 0) {
      done_ = true;
      return;
    }
    // The first frames go from the bus thread too, so that a frame
    // transmitted meanwhile never races the counters.
    bus_.schedule(this, 0, [this] {
      start_ = Clock::now();
      sendNext();
      sendNext();
    });
  }
  void onCanFrame(const CanFrame&) override {}
  void onCanTransmitted(const CanFrame&) override {
    if (++confirmed_ >= count_) done_ = true;
    sendNext();
  }
  bool done() const { return done_; }

 private:
  void sendNext() {
    if (sent_ >= count_ || waiting_) return;
    if (framesPerSecond_ != 0) {
      const auto due = start_ + std::chrono::nanoseconds(uint64_t{sent_} * 1000000000ull / framesPerSecond_);
      const auto now = Clock::now();
      if (due > now) {
        waiting_ = true;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
        bus_.schedule(this, static_cast<uint32_t>(us), [this] {
          waiting_ = false;
          sendNext();
        });
        return;
      }
    }
    CanFrame f;
    f.id = id_;
    f.extended = extended_;
    f.len = len_;
    for (uint8_t i = 0; i < std::min<uint8_t>(len_, 4); ++i)
      f.data[i] = static_cast<uint8_t>(sent_ >> (8 * (std::min<uint8_t>(len_, 4) - 1 - i)));
    ++sent_;
    bus_.transmit(this, f);
  }
  CanBus& bus_;
  uint32_t id_;
  bool extended_;
  uint32_t count_;
  uint8_t len_;
  uint32_t framesPerSecond_;
  Clock::time_point start_;
  bool waiting_ = false;  // a timer will send the next frame
  uint32_t sent_ = 0;
  uint32_t confirmed_ = 0;
  std::atomic<bool> done_{false};
};

CanBus::CanBus(std::string name, uint32_t bitRate)
    : name_(std::move(name)), bitRate_(bitRate == 0 ? 500000 : bitRate) {
  thread_ = plat::Thread([this](plat::Event& exit) { run(exit); });
}

CanBus::~CanBus() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.stop(plat::Thread::kDefaultStopMs);
  flooder_.reset();
}

void CanBus::attach(CanNode* node) {
  std::lock_guard l(mu_);
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
}

void CanBus::detach(CanNode* node) {
  // A callback of this node may be running: wait for it, unless we are it.
  std::unique_lock<std::mutex> cb(callbackMu_, std::defer_lock);
  if (std::this_thread::get_id() != busThread_) cb.lock();
  std::lock_guard l(mu_);
  nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
  queues_.erase(node);
  rates_.erase(node);
  errors_.erase(node);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.owner == node) {
      timerAt_.erase(it->first.second);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  if (busy_ && wireSender_ == node) wireSender_ = nullptr;  // its frame still ends on the wire
}

void CanBus::transmit(CanNode* from, const CanFrame& frame) {
  {
    std::lock_guard l(mu_);
    if (std::find(nodes_.begin(), nodes_.end(), from) == nodes_.end()) return;
    if (auto e = errors_.find(from); e != errors_.end() && e->second.mode() == CanErrorState::Mode::BusOff)
      return;
    // A frame sent from a bus callback (a unit answering, the next
    // consecutive frame after the previous one left) is queued at the bus
    // time of that callback, not when the bus thread happened to wake, so
    // the thread's own latency never stretches the simulated bus.
    const auto at = std::this_thread::get_id() == busThread_ ? callbackTime_ : Clock::now();
    queues_[from].push_back({frame, at});
  }
  wake_.notify_one();
}

CanBus::Clock::time_point CanBus::busTime() const {
  // Only the bus thread writes callbackTime_, so it may read it unlocked.
  return std::this_thread::get_id() == busThread_ ? callbackTime_ : Clock::now();
}

size_t CanBus::queued(CanNode* node) const {
  std::lock_guard l(mu_);
  auto q = queues_.find(node);
  return q == queues_.end() ? 0 : q->second.size();
}

CanBus::TimerId CanBus::schedule(CanNode* owner, uint32_t delayUs, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard l(mu_);
    id = nextTimer_++;
    const auto base = std::this_thread::get_id() == busThread_ ? callbackTime_ : Clock::now();
    const auto at = base + std::chrono::microseconds(delayUs);
    timers_.emplace(std::make_pair(at, id), Timer{owner, std::move(fn)});
    timerAt_.emplace(id, at);
  }
  wake_.notify_one();
  return id;
}

void CanBus::cancel(TimerId id) {
  std::lock_guard l(mu_);
  auto at = timerAt_.find(id);
  if (at == timerAt_.end()) return;
  timers_.erase({at->second, id});
  timerAt_.erase(at);
}

void CanBus::setBitRate(uint32_t bitsPerSecond) {
  if (bitsPerSecond == 0) return;
  std::lock_guard l(mu_);
  bitRate_ = bitsPerSecond;
}

uint32_t CanBus::bitRate() const {
  std::lock_guard l(mu_);
  return bitRate_;
}

void CanBus::setNodeRate(CanNode* node, uint32_t bitsPerSecond) {
  std::lock_guard l(mu_);
  if (bitsPerSecond == 0)
    rates_.erase(node);
  else
    rates_[node] = bitsPerSecond;
}

uint32_t CanBus::nodeRate(CanNode* node) const {
  std::lock_guard l(mu_);
  return rateOf(node);
}

uint32_t CanBus::rateOf(CanNode* node) const {
  auto r = rates_.find(node);
  return r == rates_.end() ? bitRate_ : r->second;
}

CanErrorState CanBus::errorState(CanNode* node) const {
  std::lock_guard l(mu_);
  auto e = errors_.find(node);
  return e == errors_.end() ? CanErrorState{} : e->second;
}

void CanBus::recover(CanNode* node) {
  std::lock_guard l(mu_);
  errors_.erase(node);
}

uint64_t CanBus::errorFrames() const {
  std::lock_guard l(mu_);
  return errorFrames_;
}

void CanBus::setTiming(bool on) {
  {
    std::lock_guard l(mu_);
    timing_ = on;
  }
  wake_.notify_one();
}

bool CanBus::timing() const {
  std::lock_guard l(mu_);
  return timing_;
}

uint64_t CanBus::framesOnWire() const {
  std::lock_guard l(mu_);
  return framesOnWire_;
}

void CanBus::flood(uint32_t id, bool extended, uint32_t count, uint8_t len, uint32_t framesPerSecond) {
  if (flooder_) detach(flooder_.get());
  flooder_ = std::make_unique<Flooder>(*this, id, extended, count, len, framesPerSecond);
  attach(flooder_.get());
  flooder_->start();
}

bool CanBus::floodDone() const { return flooder_ && flooder_->done(); }

bool CanBus::startNextFrame(Clock::time_point now) {
  // The earliest frame waiting decides when the wire is taken again; every
  // head queued by then takes part in the arbitration.
  Clock::time_point start = Clock::time_point::max();
  for (const auto& [node, q] : queues_)
    if (!q.empty()) start = std::min(start, q.front().queuedAt);
  if (start == Clock::time_point::max()) return false;
  start = timing_ ? std::max(start, wireFree_) : now;

  CanNode* winner = nullptr;
  for (auto& [node, q] : queues_) {
    if (q.empty() || (timing_ && q.front().queuedAt > start)) continue;
    if (!winner || arbitrationKey(q.front().frame) < arbitrationKey(queues_[winner].front().frame))
      winner = node;
  }
  if (!winner) return false;
  auto& q = queues_[winner];
  wireFrame_ = q.front().frame;
  q.pop_front();
  wireSender_ = winner;
  busy_ = true;
  // The frame takes the wire for its bits at its sender's rate.
  wireEnd_ = timing_ ? start + std::chrono::nanoseconds(uint64_t{frameBits(wireFrame_)} *
                                                         1000000000ull / rateOf(winner))
                     : now;
  return true;
}

void CanBus::injectErrorFrames(uint32_t n) {
  std::lock_guard l(mu_);
  injectErrors_ = n;
}

std::vector<CanNode*> CanBus::settleFrame(CanNode* sender, const CanFrame& frame, bool* busOff) {
  const uint32_t rate = sender ? rateOf(sender) : bitRate_;
  // An injected disturbance hits the frame for every node alike.
  const bool disturbed = injectErrors_ > 0 && sender != nullptr;
  if (disturbed) --injectErrors_;
  std::vector<CanNode*> valid;
  bool others = false;  // nodes that see the frame malformed and flag it
  for (CanNode* n : nodes_) {
    if (n == sender) continue;
    if (!disturbed && sameRate(rateOf(n), rate)) {
      valid.push_back(n);
      continue;
    }
    others = true;
    CanErrorState& e = errors_[n];
    e.receiveErrors = std::min(kMaxReceiveErrors, e.receiveErrors + 1);
    ++e.errorFrames;
  }
  if (sender == nullptr) return valid;  // the sender left meanwhile
  CanErrorState& e = errors_[sender];
  if (!valid.empty()) {
    if (e.transmitErrors > 0) --e.transmitErrors;
    return valid;
  }
  // Nobody took it: an error frame, and the frame goes again.
  ++errorFrames_;
  ++e.errorFrames;
  // A lone error-passive sender's missing acknowledgement adds nothing.
  if (others || e.transmitErrors < kErrorPassive) e.transmitErrors += kTransmitErrorStep;
  if (e.mode() == CanErrorState::Mode::BusOff) {
    queues_.erase(sender);
    *busOff = true;
  } else {
    queues_[sender].push_front({frame, wireEnd_});
  }
  return {};
}

void CanBus::deliver(CanNode* sender, const CanFrame& frame, const std::vector<CanNode*>& receivers) {
  std::lock_guard cb(callbackMu_);
  std::vector<CanNode*> nodes;
  {
    std::lock_guard l(mu_);
    nodes = nodes_;
  }
  // Nodes detached meanwhile are gone from the copy: detach needs callbackMu_.
  for (CanNode* n : nodes) {
    if (n == sender)
      n->onCanTransmitted(frame);
    else if (std::find(receivers.begin(), receivers.end(), n) != receivers.end())
      n->onCanFrame(frame);
  }
}

void CanBus::run(plat::Event&) {
  std::unique_lock l(mu_);
  busThread_ = std::this_thread::get_id();
  while (!stopping_) {
    const auto now = Clock::now();
    if (busy_ && wireEnd_ <= now) {
      busy_ = false;
      ++framesOnWire_;
      wireFree_ = wireEnd_;
      CanNode* sender = wireSender_;
      const CanFrame frame = wireFrame_;
      callbackTime_ = timing_ ? wireEnd_ : now;
      bool busOff = false;
      const std::vector<CanNode*> receivers = settleFrame(sender, frame, &busOff);
      const bool taken = !receivers.empty() || sender == nullptr;
      l.unlock();
      if (taken) {
        deliver(sender, frame, receivers);
      } else if (busOff) {
        std::lock_guard cb(callbackMu_);
        bool attached;
        {
          std::lock_guard g(mu_);
          attached = std::find(nodes_.begin(), nodes_.end(), sender) != nodes_.end();
        }
        if (attached) sender->onCanBusOff();
      }
      l.lock();
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto it = timers_.begin();
      callbackTime_ = timing_ ? it->first.first : now;
      Timer t = std::move(it->second);
      timerAt_.erase(it->first.second);
      timers_.erase(it);
      l.unlock();
      {
        std::lock_guard cb(callbackMu_);
        bool alive;
        {
          std::lock_guard g(mu_);
          alive = !t.owner || std::find(nodes_.begin(), nodes_.end(), t.owner) != nodes_.end();
        }
        if (alive) t.fn();
      }
      l.lock();
      continue;
    }
    if (!busy_ && startNextFrame(now)) continue;
    auto deadline = Clock::time_point::max();
    if (busy_) deadline = wireEnd_;
    if (!timers_.empty()) deadline = std::min(deadline, timers_.begin()->first.first);
    if (deadline == Clock::time_point::max())
      wake_.wait(l);
    else
      wake_.wait_until(l, deadline);
  }
}

}  // namespace boxsim::can
