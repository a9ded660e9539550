// The package protocol on the serial line between the library and the
// Quzar firmware.
//
// On the line every object travels in a package: a number 0-63, the object
// (length byte first), a check byte (library -> box: two's complement of the
// object's byte sum; box -> library: object bytes and check byte sum to 0).
// Control bytes between packages:
//
//   box -> library   0x80|n  the library's packages up to n arrived
//                    0xC0|n  the library's data were lost: send again from n
//   library -> box   0x80|n  packages up to n received (once per 32, and for
//                            a repeated package)
//                    0xC0|n  NAK: send package n again (n: the one expected)
//                    0x60    stop sending (input queue above 27,852 bytes)
//                    0x61    resume (input queue below 17,408 bytes)
//
// Receiving is the receive procedure (one package at a time; a package waits
// in the port's input queue until the client has taken the one before).
// Sending is the transmit pump: packages go out while the output queue has
// room, at most 63 unconfirmed, each kept until the box confirms it, so that
// a NAK from the box is answered by sending again from the number it names.
// A number the library can no longer send again is reported to the client
// as a general error indication naming the lost object.
//
// Threads: every public member may be called from any thread; one lock
// serialises them (the poll thread, the receive-event thread and the
// client's reads and writes). Port writes happen under that lock, so control
// bytes never land inside a package.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CompactCan.h"
#include "LinePort.h"

namespace quzarserial {

// The transmit ring as the pump sees it: the oldest queued object (nullptr
// when none; the pointer stays valid until pop) and its removal.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual const uint8_t* front() = 0;
  virtual void pop() = 0;
};

class PackageLink {
 public:
  static constexpr int kNumbers = 64;
  static constexpr size_t kMaxUnconfirmed = 63;
  static constexpr int kAckEvery = 32;
  static constexpr int kErrorsInARow = 5;
  static constexpr int kNakRepeatPeriods = 40;
  static constexpr int kRxTimeoutPeriods = 10;
  static constexpr size_t kInputHigh = 27852;
  static constexpr size_t kInputLow = 17408;
  static constexpr size_t kTxSpare = 22;          // room kept free beside a package
  static constexpr uint32_t kPostNakPauseMs = 100;
  // A full window with no word from the box for this long: the oldest
  // package is taken as delivered (a NAK comes within a few byte times).
  static constexpr uint32_t kWindowStallMs = 1000;
  static constexpr uint8_t kStop = 0x60;
  static constexpr uint8_t kResume = 0x61;
  static constexpr const char* kRepeatedErrorText =
      "QZ-DLL: serial receive package - repeatedly error can not be solved";

  // The port, the source and the log must outlive the link. pollPeriodMs is
  // the poll thread's period (drain waits are two of them). lost receives
  // the text of a general error indication for a package the library could
  // not send again; it is called with the link's lock held and must not
  // call back into the link.
  PackageLink(LinePort& port, ObjectSource& source, Log& log, uint32_t pollPeriodMs,
              std::function<void(const std::string&)> lost);

  // Numbers 0, marks clear, countdowns reloaded, nothing kept.
  void reset();
  // The poll thread's period (set before it starts).
  void setPollPeriod(uint32_t ms);

  // One round of the poll thread: input flow bytes, the pump, the NAK
  // repeat and the receive time-out, the receive procedure. True when a
  // package became ready in this round (signal the client).
  bool pollRound();
  // The receive-event thread saw bytes arrive. True when a package became
  // ready.
  bool onBytesArrived();
  // Sends what the ring holds as far as the line takes it.
  void pump();

  // Takes the received object into out (at least 256 bytes): a pending
  // general error indication first, else the ready package's object
  // (compact CAN frames converted). False when nothing is ready.
  bool take(uint8_t* out);

  // The pump stopped for room in the output queue with objects waiting:
  // the poll thread looks again sooner than its period.
  bool waitingForRoom() const { return roomWait_.load(std::memory_order_relaxed); }

  // Inspection for tests and the benchmark.
  bool packageReady() const { return ready_.load(std::memory_order_acquire); }
  bool inputStopped() const;
  uint8_t expectedNumber() const;
  uint8_t transmitNumber() const;
  size_t unconfirmed() const;

 private:
  enum class NakReason { Timeout, Number, Length, Checksum, Repeat };
  struct Sent {
    uint8_t number = 0;
    uint16_t size = 0;
    uint8_t bytes[2 + 255] = {};  // the whole package
  };

  void resetLocked();
  bool receiveLocked();  // true when a package became ready
  void pumpLocked();
  void nak(NakReason reason, uint8_t got);
  void drainInput();
  void boxControl(uint8_t b);
  void confirmUpTo(uint8_t number);
  void resendFrom(uint8_t number);
  bool readByte(uint8_t* b);
  void writeByte(uint8_t b);
  Sent& sent(size_t i) { return sent_[(sentHead_ + i) % kNumbers]; }
  void dropSent(size_t n);  // the oldest n unconfirmed packages
  void flowControl();
  uint64_t tick() const;

  LinePort& port_;
  ObjectSource& source_;
  Log& log_;
  uint32_t pollPeriodMs_;  // mu_
  std::function<void(const std::string&)> lost_;

  mutable std::mutex mu_;
  std::atomic<bool> ready_{false};  // a package (or the error) waits for the client
  std::atomic<bool> roomWait_{false};

  // Receive state.
  uint8_t expected_ = 0;
  int lastAccepted_ = -1;             // number of the last accepted package
  uint8_t last_[2 + 255 + 1] = {};    // that package, header to check byte
  size_t lastSize_ = 0;
  uint8_t rx_[2 + 255 + 1] = {};      // the package being received
  size_t rxCount_ = 0;
  bool nakPending_ = false;
  int nakRepeat_ = kNakRepeatPeriods;
  int rxTimeout_ = kRxTimeoutPeriods;
  bool timeoutMark_ = false;
  int errorCountdown_ = kErrorsInARow;
  int ackCountdown_ = kAckEvery;
  int repeatState_ = 0;  // 0 none, 1 comparing, 2 matched
  bool inputStopped_ = false;
  bool errorPending_ = false;
  CompactCan can_;

  // Transmit state.
  uint8_t txNumber_ = 0;
  Sent sent_[kNumbers];            // the unconfirmed packages: a ring, oldest at sentHead_
  size_t sentHead_ = 0;
  size_t sentCount_ = 0;
  size_t resendAt_ = SIZE_MAX;     // index (from the oldest) of the next to send again
  uint8_t sentObject_[kNumbers][2] = {};  // group and object of each number's last package
  uint64_t lastConfirmMs_ = 0;
  uint32_t pauseRequestMs_ = 0;
  uint64_t pauseUntilMs_ = 0;
};

}  // namespace quzarserial
