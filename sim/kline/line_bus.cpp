/*
 * Runs a simulated wire on one thread: senders queue transmissions and timers under mu_, and run()
 * puts one transmission at a time on the wire, waits out its duration, then calls the attached
 * nodes. Callbacks run with mu_ released and callbackMu_ held, so they can queue more work, while
 * detach() from another thread can wait for them. The lock order is callbackMu_ before mu_; taking
 * them the other way round can deadlock.
 */
#include "kline/line_bus.h"

#include <algorithm>
#include <cmath>

#include "platform/time.h"

namespace boxsim::line {

// The tolerance is 2 % of the larger rate, so the order of the arguments does not matter: 10400
// against 10600 differs by 200, within 212.
bool ratesMatch(double sent, double receiver) {
  if (sent <= 0 || receiver <= 0) return true;
  return std::fabs(sent - receiver) <= 0.02 * std::max(sent, receiver);
}

// The gap counts between bytes only, not after the last: 5 bytes at 10400 baud with 10 bits and a
// 5000 us gap take 4808 + 4 * 5000 = 24808 us.
uint32_t byteTimeUs(size_t n, double baud, uint32_t bitsPerByte, uint32_t gapUs) {
  if (n == 0 || baud <= 0) return 0;
  const double bytes = static_cast<double>(n) * bitsPerByte * 1e6 / baud;
  return static_cast<uint32_t>(std::lround(bytes)) + static_cast<uint32_t>(n - 1) * gapUs;
}

LineBus::LineBus(std::string name)
    : name_(std::move(name)), thread_([this](plat::Event& exit) { run(exit); }) {}

LineBus::~LineBus() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.stop(plat::Thread::kDefaultStopMs);
}

void LineBus::attach(LineNode* node) {
  std::lock_guard l(mu_);
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
}

// On the line thread the final wait is skipped, since a callback there already holds callbackMu_
// and would lock it twice.
void LineBus::detach(LineNode* node) {
  {
    std::lock_guard l(mu_);
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [node](const Pending& p) { return p.from == node; }),
                 queue_.end());
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.owner == node) {
        timerAt_.erase(it->first.second);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    // A transmission already on the wire still passes, but not to its sender.
    if (busy_ && wire_.from == node) wire_.from = nullptr;
  }
  // Wait for a callback of this node that may be running right now.
  if (lineThread_.load() != std::this_thread::get_id()) std::lock_guard cb(callbackMu_);
}

void LineBus::transmit(LineNode* from, Transmission t, uint32_t durationUs) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    queue_.push_back(Pending{from, std::move(t), durationUs});
  }
  wake_.notify_all();
}

LineBus::TimerId LineBus::schedule(LineNode* owner, uint32_t delayUs, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard l(mu_);
    id = nextTimer_++;
    const auto at = Clock::now() + std::chrono::microseconds(delayUs);
    // The id in the key keeps timers due at the same instant apart and runs them in the order they
    // were scheduled.
    timers_.emplace(std::make_pair(at, id), Timer{owner, std::move(fn)});
    timerAt_.emplace(id, at);
  }
  wake_.notify_all();
  return id;
}

void LineBus::cancel(TimerId id) {
  std::lock_guard l(mu_);
  auto at = timerAt_.find(id);
  if (at == timerAt_.end()) return;
  timers_.erase(std::make_pair(at->second, id));
  timerAt_.erase(at);
}

bool LineBus::idle() const {
  std::lock_guard l(mu_);
  return !busy_ && queue_.empty();
}

uint64_t LineBus::transmissions() const {
  std::lock_guard l(mu_);
  return passed_;
}

void LineBus::run(plat::Event&) {
  lineThread_ = std::this_thread::get_id();
  std::unique_lock l(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    // The wire falls free: deliver what was on it.
    if (busy_ && now >= wireEnd_) {
      // Cleared before the callbacks, so idle() can already be true while they run.
      busy_ = false;
      ++passed_;
      Pending done = std::move(wire_);
      done.t.endUs = plat::tickUs();
      // A copy, because nodes can be attached or detached while mu_ is released.
      std::vector<LineNode*> receivers = nodes_;
      l.unlock();
      {
        std::lock_guard cb(callbackMu_);
        for (LineNode* n : receivers) {
          {
            // A node detached by an earlier callback gets nothing more.
            std::lock_guard check(mu_);
            if (std::find(nodes_.begin(), nodes_.end(), n) == nodes_.end()) continue;
          }
          if (n == done.from)
            n->onSent(done.t);
          else
            n->onTransmission(done.t);
        }
      }
      l.lock();
      continue;
    }
    // The wire is free: the next queued transmission goes out.
    if (!busy_ && !queue_.empty()) {
      wire_ = std::move(queue_.front());
      queue_.pop_front();
      wire_.t.startUs = plat::tickUs();
      wireEnd_ = now + std::chrono::microseconds(wire_.durationUs);
      busy_ = true;
      continue;
    }
    // A timer is due.
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto it = timers_.begin();
      Timer timer = std::move(it->second);
      // Removed before it runs, so cancel() no longer finds it and the callback can schedule a
      // successor.
      timerAt_.erase(it->first.second);
      timers_.erase(it);
      l.unlock();
      {
        std::lock_guard cb(callbackMu_);
        bool attached;
        {
          std::lock_guard check(mu_);
          attached = timer.owner == nullptr ||
                     std::find(nodes_.begin(), nodes_.end(), timer.owner) != nodes_.end();
        }
        if (attached) timer.fn();
      }
      l.lock();
      continue;
    }
    // max() means that nothing is due, so the thread sleeps until notified; each wake-up, even a
    // spurious one, goes back through the checks above.
    Clock::time_point until = Clock::time_point::max();
    if (busy_) until = wireEnd_;
    if (!timers_.empty()) until = std::min(until, timers_.begin()->first.first);
    if (until == Clock::time_point::max())
      wake_.wait(l);
    else
      wake_.wait_until(l, until);
  }
}

}  // namespace boxsim::line
