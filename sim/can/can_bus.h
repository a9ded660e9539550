// A simulated CAN bus: one shared medium with a bit rate, nodes that send and
// receive frames, and timers, all run on the bus's own thread.
//
// Every node callback (onCanFrame, onCanTransmitted) and every timer runs on
// the bus thread, one at a time, so a node's protocol logic sees a single
// ordered stream of events. transmit(), schedule() and cancel() may be
// called from any thread, also from inside a callback; they never block for
// long. detach() may block until a running callback of that node returns.
//
// Timing: a frame occupies the wire for frameBits() / bit rate. Each node
// has its own transmit queue (sent in order); when the wire falls free, the
// waiting heads arbitrate and the lowest identifier wins, as on a real bus.
// A frame reaches the other nodes (and its sender as a confirmation) when its
// last bit has passed. With timing off frames pass at once, in the same order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/can_frame.h"
#include "platform/thread.h"

namespace boxsim::can {

class CanNode {
 public:
  virtual ~CanNode() = default;
  // A frame of another node has been received (bus thread).
  virtual void onCanFrame(const CanFrame& frame) = 0;
  // This node's own frame has left the wire (bus thread), in the order sent.
  virtual void onCanTransmitted(const CanFrame&) {}
};

class CanBus {
 public:
  using TimerId = uint64_t;
  using Clock = std::chrono::steady_clock;

  CanBus(std::string name, uint32_t bitRate);
  ~CanBus();  // stops the thread (bounded wait)
  CanBus(const CanBus&) = delete;
  CanBus& operator=(const CanBus&) = delete;

  const std::string& name() const { return name_; }

  void attach(CanNode* node);
  // Removes the node, its queued frames and its timers; waits for a callback
  // of that node that is running on the bus thread.
  void detach(CanNode* node);

  // Queues a frame of an attached node. Never blocks.
  void transmit(CanNode* from, const CanFrame& frame);
  size_t queued(CanNode* node) const;  // frames of the node not yet on the wire
  // The bus's own time: inside a node callback, the moment the delivered frame
  // ended on the wire (or the timer was due); elsewhere the clock. Frames a
  // callback sends are queued at this time, so observers should use it too.
  Clock::time_point busTime() const;

  // Runs fn on the bus thread after delayUs; dropped when its owner detaches.
  TimerId schedule(CanNode* owner, uint32_t delayUs, std::function<void()> fn);
  void cancel(TimerId id);  // a timer already running is not affected

  void setBitRate(uint32_t bitsPerSecond);  // 0 is refused (kept)
  uint32_t bitRate() const;
  // Timing off: frames pass without their wire time (throughput benchmarks).
  void setTiming(bool on);
  bool timing() const;
  uint64_t framesOnWire() const;

  // Sends count frames on one identifier as fast as the bus takes them, from
  // a node of the bus itself; the first min(len, 4) data bytes carry a
  // big-endian counter from 0. A new flood replaces one still running.
  void flood(uint32_t id, bool extended, uint32_t count, uint8_t len = 8);
  bool floodDone() const;

 private:
  struct Pending {
    CanFrame frame;
    Clock::time_point queuedAt;
  };
  struct Timer {
    CanNode* owner;
    std::function<void()> fn;
  };
  class Flooder;

  void run(plat::Event& exit);
  bool startNextFrame(Clock::time_point now);  // under mu_
  void deliver(CanNode* sender, const CanFrame& frame);

  const std::string name_;
  mutable std::mutex mu_;  // everything below except the callbacks
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<CanNode*> nodes_;
  std::map<CanNode*, std::deque<Pending>> queues_;
  std::map<std::pair<Clock::time_point, TimerId>, Timer> timers_;
  std::map<TimerId, Clock::time_point> timerAt_;
  TimerId nextTimer_ = 1;
  uint32_t bitRate_;
  bool timing_ = true;
  uint64_t framesOnWire_ = 0;
  // The frame on the wire: sender, frame, end of its last bit.
  bool busy_ = false;
  CanNode* wireSender_ = nullptr;
  CanFrame wireFrame_;
  Clock::time_point wireEnd_{};
  Clock::time_point wireFree_{};

  std::mutex callbackMu_;  // held while a node callback runs
  std::atomic<std::thread::id> busThread_{};
  Clock::time_point callbackTime_{};  // bus time of the callback running on the bus thread (guarded by mu_)
  std::unique_ptr<Flooder> flooder_;
  plat::Thread thread_;
};

}  // namespace boxsim::can
