// The box's side of the Quzar package protocol on a serial line.
//
// From the PC: packages (number 0-63, object, check byte: two's complement
// of the object's sum) and control bytes. The box
//   - hands every package with the expected number and a good check byte
//     to its firmware (the handler), once;
//   - acknowledges every 32nd accepted package with 0x80|n;
//   - takes a package with the last accepted number again as a repeat
//     (acknowledged, not handed on);
//   - answers any other number, a bad check byte, or half a package left
//     for 200 ms with the resend request 0xC0|n (n: the number it expects)
//     and ignores the line until it has been quiet for 20 ms (the PC pauses
//     100 ms after such a request before it sends again from n);
//   - 0x60 stops its sending, 0x61 resumes it; 0x7F starts the numbering of
//     both directions again at 0 (the PC sends it around its firmware check);
//   - 0xC0|n from the PC sends its own packages again from n (it keeps the
//     last 63) after a pause of 100 ms, in which the PC drains its input;
//     0x80|n is noted only.
// To the PC: packages (header = number, object, check byte so that the
// object and check byte sum to 0), never more than a few bytes queued on the
// line ahead of time, so a stop takes effect at once.
//
// Faults (each for the next package it applies to): a corrupted check byte,
// a package lost on the line, a package sent twice, half a package and then
// silence towards the PC; a package from the PC taken as lost (answered
// with a resend request).
//
// Thread-safety: onBytes runs on the line's receive thread; everything else
// may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"

namespace boxsim {

class PackagePort {
 public:
  using Object = std::vector<uint8_t>;
  static constexpr int kNumbers = 64;
  static constexpr size_t kKept = 63;
  static constexpr int kAckEvery = 32;
  static constexpr uint32_t kQuietMs = 20;
  static constexpr uint32_t kStaleMs = 200;
  static constexpr size_t kLineAhead = 64;  // bytes queued on the line at most
  static constexpr uint32_t kPostNakPauseMs = 100;

  // The line as the port uses it: bytes out (never blocks) and how many
  // wait to go out.
  struct Line {
    std::function<void(const uint8_t*, size_t)> send;
    std::function<size_t()> queued;
  };

  // handler receives each accepted object (on the line's receive thread).
  PackagePort(Line line, std::function<void(const Object&)> handler);
  ~PackagePort();  // stops the sender
  // Stops the sender (before the line goes away); onBytes stays usable.
  void stop();

  // Bytes from the PC while the firmware runs.
  void onBytes(const uint8_t* data, size_t n);
  // Queues an object for the PC (never blocks).
  void send(Object object);
  // Forgets everything: numbering 0, nothing queued or kept, sending allowed.
  void reset();

  // Faults.
  // The next n packages to the PC (sent again ones too) get a bad check byte.
  void corruptToPc(uint32_t n);
  void corruptNextToPc() { corruptToPc(1); }
  void dropNextToPc();
  void repeatNextToPc();
  void halfNextToPc();
  void loseNextFromPc();

  // Inspection.
  bool stopped() const { return stopped_.load(); }
  size_t queuedObjects() const;
  uint32_t stops() const { return stops_.load(); }
  uint32_t resumes() const { return resumes_.load(); }
  uint32_t resendRequestsSent() const { return nakSent_.load(); }
  uint32_t resendRequestsTaken() const { return nakTaken_.load(); }
  uint32_t acksFromPc() const { return acksFromPc_.load(); }

 private:
  struct Sent {
    uint8_t number;
    std::vector<uint8_t> bytes;
  };

  void senderLoop(plat::Event& exit);
  void requestResend(uint32_t now);  // rxMu_ held
  void resendFrom(uint8_t n);         // txMu_ held
  void control(uint8_t b);

  Line line_;
  std::function<void(const Object&)> handler_;

  // Receiving (the line's receive thread, and reset()).
  std::mutex rxMu_;
  uint8_t expected_ = 0;
  int lastAccepted_ = -1;
  int sinceAck_ = 0;
  std::vector<uint8_t> rx_;  // the package being received
  bool ignoring_ = false;    // after a resend request, until the line is quiet
  uint32_t lastByteMs_ = 0;
  bool loseNext_ = false;

  // Sending.
  mutable std::mutex txMu_;
  std::deque<Object> queue_;
  std::deque<std::vector<uint8_t>> again_;  // packages to send again, first
  std::deque<Sent> kept_;
  uint8_t txNumber_ = 0;
  uint32_t corrupt_ = 0;
  bool dropNext_ = false, repeatNext_ = false, halfNext_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<uint32_t> pausedUntilMs_{0};
  plat::Event work_{plat::Reset::Auto};

  std::atomic<uint32_t> stops_{0}, resumes_{0}, nakSent_{0}, nakTaken_{0}, acksFromPc_{0};
  plat::Thread sender_;
};

}  // namespace boxsim
