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
//
// Rates: every node has its own bit rate (the bus's rate unless set). A
// frame is valid only for the nodes at its sender's rate (within 1 %); the
// others see a malformed frame and count a receive error. A frame that no
// other node takes is an error for its sender, as on a real controller: a
// bit error when other nodes on the bus flag it (transmit error counter
// +8), an acknowledgement error when it is alone (+8 until error passive).
// The frame is sent again until the counter passes 255: the node is then
// bus-off, its queue is dropped and it sends nothing until recover(). A
// valid frame takes one off the sender's counter. Nodes at another rate do
// not destroy the frames of the others (their error flags count as
// passive).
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
  // This node went bus-off (bus thread): its queued frames are dropped.
  virtual void onCanBusOff() {}
};

// The error state of a node's controller (ISO 11898-1 fault confinement).
struct CanErrorState {
  enum class Mode : uint8_t { ErrorActive = 0, ErrorPassive = 1, BusOff = 2 };
  uint32_t transmitErrors = 0;  // TEC
  uint32_t receiveErrors = 0;   // REC (kept at 255 at most)
  uint64_t errorFrames = 0;     // error frames this node saw or caused
  Mode mode() const {
    if (transmitErrors > 255) return Mode::BusOff;
    return transmitErrors >= 128 || receiveErrors >= 128 ? Mode::ErrorPassive : Mode::ErrorActive;
  }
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

  // Queues a frame of an attached node. Never blocks. A bus-off node's
  // frames are dropped.
  void transmit(CanNode* from, const CanFrame& frame);
  size_t queued(CanNode* node) const;  // frames of the node not yet on the wire
  // The bus's own time: inside a node callback, the moment the delivered frame
  // ended on the wire (or the timer was due); elsewhere the clock. Frames a
  // callback sends are queued at this time, so observers should use it too.
  Clock::time_point busTime() const;

  // Runs fn on the bus thread after delayUs; dropped when its owner detaches.
  TimerId schedule(CanNode* owner, uint32_t delayUs, std::function<void()> fn);
  void cancel(TimerId id);  // a timer already running is not affected

  // The bus's rate: that of every node without a rate of its own.
  void setBitRate(uint32_t bitsPerSecond);  // 0 is refused (kept)
  uint32_t bitRate() const;
  // A node's own rate; 0: the bus's rate.
  void setNodeRate(CanNode* node, uint32_t bitsPerSecond);
  uint32_t nodeRate(CanNode* node) const;  // the rate it runs at
  CanErrorState errorState(CanNode* node) const;
  // Re-initialises a node's controller: counters to 0, out of bus-off.
  void recover(CanNode* node);
  // Error frames on the bus so far (every frame no node took).
  uint64_t errorFrames() const;
  // Fault: the next n frames on the wire are destroyed by an error frame
  // (a disturbance every node sees); their senders send them again.
  void injectErrorFrames(uint32_t n);
  // Timing off: frames pass without their wire time (throughput benchmarks).
  void setTiming(bool on);
  bool timing() const;
  uint64_t framesOnWire() const;

  // Sends count frames on one identifier as fast as the bus takes them, from
  // a node of the bus itself; the first min(len, 4) data bytes carry a
  // big-endian counter from 0. With framesPerSecond, the frames go no
  // faster than that (a pace for a bus with timing off, whose nodes keep
  // their own rates). A new flood replaces one still running.
  void flood(uint32_t id, bool extended, uint32_t count, uint8_t len = 8, uint32_t framesPerSecond = 0);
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
  uint32_t rateOf(CanNode* node) const;       // under mu_
  // The frame on the wire has ended: who takes it, and the sender's fate.
  // Returns the valid receivers (empty: an error, handled here). Under mu_.
  std::vector<CanNode*> settleFrame(CanNode* sender, const CanFrame& frame, bool* busOff);
  void deliver(CanNode* sender, const CanFrame& frame, const std::vector<CanNode*>& receivers);

  const std::string name_;
  mutable std::mutex mu_;  // everything below except the callbacks
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<CanNode*> nodes_;
  std::map<CanNode*, std::deque<Pending>> queues_;
  std::map<CanNode*, uint32_t> rates_;  // nodes with a rate of their own
  std::map<CanNode*, CanErrorState> errors_;
  uint64_t errorFrames_ = 0;
  uint32_t injectErrors_ = 0;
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
