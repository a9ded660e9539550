// A simulated single-wire vehicle line (K-line, J1850 VPW or PWM, SCI): a
// shared medium that carries one transmission at a time, with nodes that
// send and receive whole transmissions, and timers, all run on the line's
// own thread.
//
// A transmission occupies the wire for the duration its sender gives (the
// sender knows its bit rate and byte timing); it reaches the other nodes,
// and its sender as a confirmation, when its last bit has passed.
// Transmissions queued while the wire is busy go out in the order queued.
//
// Every node callback and every timer runs on the line thread, one at a
// time, so a node's protocol logic sees one ordered stream of events.
// transmit(), schedule() and cancel() may be called from any thread, also
// from inside a callback, and never block for long. detach() may block until
// a running callback of that node returns; never call it from a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace boxsim::line {

// What a transmission is on the wire.
enum class Symbol {
  Bytes,            // bytes at the line's bit rate
  FiveBaudAddress,  // one address byte at 5 baud (K-line five-baud init)
  WakeUp,           // the fast-init wake-up pattern (TiniL low, then high)
  Break,            // a break (a long dominant pulse)
};

struct Transmission {
  Symbol symbol = Symbol::Bytes;
  std::vector<uint8_t> bytes;
  // Marks the sender chooses (the SCI channel a request is for, the SCI mode
  // and voltage flags of a transmit ...); the line does not look at them.
  uint32_t tag = 0;
  uint32_t flags = 0;
  double bitRate = 0;  // the sender's rate (baud), 0 when it does not say
  // Filled in by the line: microseconds of the monotonic clock at which the
  // first bit went out and the last bit passed.
  uint64_t startUs = 0;
  uint64_t endUs = 0;
};

class LineNode {
 public:
  virtual ~LineNode() = default;
  // A transmission of another node has passed (line thread).
  virtual void onTransmission(const Transmission& t) = 0;
  // This node's own transmission has passed (line thread), in the order sent.
  virtual void onSent(const Transmission&) {}
};

class LineBus {
 public:
  using TimerId = uint64_t;
  using Clock = std::chrono::steady_clock;

  explicit LineBus(std::string name);
  ~LineBus();  // stops the thread (bounded wait)
  LineBus(const LineBus&) = delete;
  LineBus& operator=(const LineBus&) = delete;

  const std::string& name() const { return name_; }

  void attach(LineNode* node);
  // Removes the node, its queued transmissions and its timers; waits for a
  // callback of that node that is running on the line thread.
  void detach(LineNode* node);

  // Queues a transmission of an attached node. Never blocks.
  void transmit(LineNode* from, Transmission t, uint32_t durationUs);
  // Runs fn on the line thread after delayUs; dropped when its owner detaches.
  TimerId schedule(LineNode* owner, uint32_t delayUs, std::function<void()> fn);
  void cancel(TimerId id);  // a timer already running is not affected

  // The wire is free and nothing waits to go out.
  bool idle() const;
  uint64_t transmissions() const;  // transmissions that have passed

 private:
  struct Pending {
    LineNode* from;
    Transmission t;
    uint32_t durationUs;
  };
  struct Timer {
    LineNode* owner;
    std::function<void()> fn;
  };

  void run(plat::Event& exit);

  const std::string name_;
  mutable std::mutex mu_;  // everything below except the callbacks
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<LineNode*> nodes_;
  std::deque<Pending> queue_;
  std::map<std::pair<Clock::time_point, TimerId>, Timer> timers_;
  std::map<TimerId, Clock::time_point> timerAt_;
  TimerId nextTimer_ = 1;
  uint64_t passed_ = 0;
  bool busy_ = false;
  Pending wire_{};
  Clock::time_point wireEnd_{};

  std::mutex callbackMu_;  // held while a node callback runs
  std::atomic<std::thread::id> lineThread_{};
  plat::Thread thread_;
};

// Whether a receiver at rate `receiver` understands a transmission sent at
// `sent`: rates within 2 % (what a UART's sampling and J1850 symbol timing
// absorb). A transmission without a rate (0: a five-baud address, a
// wake-up pattern, a break) is understood at any rate. A receiver at
// another rate sees framing errors and takes nothing from it.
bool ratesMatch(double sent, double receiver);

// Microseconds that n bytes take at `baud` with `bitsPerByte` bits each
// (start, data, stop) and `gapUs` between consecutive bytes.
uint32_t byteTimeUs(size_t n, double baud, uint32_t bitsPerByte = 10, uint32_t gapUs = 0);

}  // namespace boxsim::line
