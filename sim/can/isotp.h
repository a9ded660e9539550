// ISO 15765-2 transport: segmentation (IsoTpSender) and reassembly
// (IsoTpReceiver) of one connection, as explicit state machines named after
// the standard's terms.
//
// Both see only the protocol control information and the data of a frame:
// the owner adds or strips the address byte of extended addressing and the
// padding, puts frames on the bus and runs the timers. All calls come from
// one thread at a time (the bus thread or under the owner's lock). A timer
// started through Ops calls back into the machine; a stale expiry (the
// machine has moved on) is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace boxsim::can {

namespace isotp {

// Protocol control information, high nibble of the first byte.
enum class Pci : uint8_t { SingleFrame = 0, FirstFrame = 1, ConsecutiveFrame = 2, FlowControl = 3 };
// Flow status of a flow-control frame.
enum class FlowStatus : uint8_t { ContinueToSend = 0, Wait = 1, Overflow = 2 };

inline constexpr uint32_t kMaxMessage = 4095;  // 12-bit first-frame length
inline constexpr uint32_t kNBsMs = 1000;       // N_Bs: sender waits for flow control
inline constexpr uint32_t kNCrMs = 1000;       // N_Cr: receiver waits for a consecutive frame

// STmin byte to microseconds: 0..0x7F ms, 0xF1..0xF9 100..900 us; reserved
// values count as 0x7F, as the standard asks.
uint32_t separationTimeUs(uint8_t stmin);

// Room for PCI and data in one frame: 8, or 7 with an address byte.
inline uint8_t frameRoom(bool addressByte) { return addressByte ? 7 : 8; }

}  // namespace isotp

struct IsoTpOps {
  // Sends one frame's PCI and data (the owner adds address byte and padding).
  std::function<void(std::vector<uint8_t>)> sendFrame;
  // Calls fn after us microseconds; returns an id for cancelTimer.
  std::function<uint64_t(uint32_t us, std::function<void()> fn)> startTimer;
  std::function<void(uint64_t id)> cancelTimer;
};

class IsoTpSender {
 public:
  enum class State {
    Idle,
    WaitTxConfirm,            // a single, first or consecutive frame is on its way
    WaitFlowControl,          // N_Bs running
    WaitSeparationTime,       // STmin before the next consecutive frame
  };
  struct Options {
    bool addressByte = false;  // extended addressing takes one byte per frame
    // Our own limits instead of the receiver's flow control (0xFFFF: use the
    // receiver's values).
    uint32_t blockSizeOverride = 0xFFFF;
    uint32_t stminOverride = 0xFFFF;
    uint32_t maxWaitFrames = 0;  // 0: any number of WAIT frames
    // Fault of a unit: it stops after this many consecutive frames of a
    // message and drops the rest (0: never).
    uint32_t stopAfterConsecutiveFrames = 0;
  };
  // ok false: reason says why (N_Bs time-out, overflow, too many WAITs).
  using Done = std::function<void(bool ok, const std::string& reason)>;

  IsoTpSender(IsoTpOps ops, Done done) : ops_(std::move(ops)), done_(std::move(done)) {}

  // Starts a message of 1..4095 bytes; false (nothing sent) when busy or the
  // length is out of range.
  bool start(std::span<const uint8_t> message, const Options& options);
  void onTransmitted();                             // our last frame left the wire
  void onFlowControl(std::span<const uint8_t> pci);  // a frame with PCI 3 for us
  void abort();                                     // back to Idle, no callback
  State state() const { return state_; }
  bool busy() const { return state_ != State::Idle; }

 private:
  void sendConsecutiveFrame();
  void finish(bool ok, const std::string& reason);
  void startTimer(uint32_t us, void (IsoTpSender::*expiry)());
  void stopTimer();
  void flowControlTimeout();

  IsoTpOps ops_;
  Done done_;
  State state_ = State::Idle;
  Options options_;
  std::vector<uint8_t> message_;
  size_t offset_ = 0;
  uint8_t sequence_ = 1;
  bool segmented_ = false;
  bool firstFrameOnWire_ = false;  // the confirmation awaited is the first frame's
  uint32_t blockSize_ = 0;
  uint32_t blockCount_ = 0;
  uint32_t stminUs_ = 0;
  uint32_t waits_ = 0;
  uint32_t consecutiveSent_ = 0;
  uint64_t timer_ = 0;
  uint64_t generation_ = 0;  // tells a stale timer from the current one
};

class IsoTpReceiver {
 public:
  enum class State {
    Idle,
    SendingWait,              // WAIT frames go out before CTS
    WaitConsecutiveFrame,     // N_Cr running
  };
  struct Options {
    bool addressByte = false;
    uint8_t blockSize = 0;   // BS we send in our flow control
    uint8_t stmin = 0;       // STmin we send
    uint32_t waitFrames = 0;      // WAIT frames before the CTS
    uint32_t waitIntervalMs = 20;
    bool acceptSegmented = true;  // false: first frames are ignored (functional address)
    // Faults of a unit: a first frame answered with FC.OVERFLOW (the
    // message does not fit), or with no flow control at all.
    bool overflow = false;
    bool flowControl = true;
  };
  struct Events {
    std::function<void(uint32_t length)> firstFrame;
    std::function<void(std::vector<uint8_t> message, bool paddingError)> message;
    std::function<void(const std::string& reason)> error;
  };

  IsoTpReceiver(IsoTpOps ops, Events events) : ops_(std::move(ops)), events_(std::move(events)) {}

  void setOptions(const Options& o) { options_ = o; }
  // A single, first or consecutive frame; paddingError: the frame was not
  // padded although padding is expected.
  void onFrame(std::span<const uint8_t> pci, bool paddingError);
  void abort();
  State state() const { return state_; }

 private:
  void sendFlowControl(isotp::FlowStatus fs);
  void startTimer(uint32_t us, void (IsoTpReceiver::*expiry)());
  void stopTimer();
  void nextWaitOrContinue();
  void consecutiveFrameTimeout();
  void fail(const std::string& reason);

  IsoTpOps ops_;
  Events events_;
  Options options_;
  State state_ = State::Idle;
  std::vector<uint8_t> message_;
  uint32_t expected_ = 0;
  uint8_t sequence_ = 1;
  uint32_t blockCount_ = 0;
  uint32_t waitsLeft_ = 0;
  bool paddingError_ = false;
  uint64_t timer_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace boxsim::can
