// The box's end of an RS-232 line: serves a virtual port socket (with modem
// lines, baud changes and breaks) or a pty (data and settings only), and
// carries bytes in both directions no faster than the line's baud rate.
//
// Everything the PC does reaches the SerialSink in the order it happened,
// always from the line's one receive thread (never two calls at once). Bytes
// for the PC are queued by send() and go out paced by a second thread.
//
// Line-speed mismatch: with a box baud rate set (setBoxBaud) that differs
// from the PC's, bytes in both directions arrive garbled, as they would
// between two UARTs at different speeds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pacer.h"
#include "platform/serial.h"
#include "platform/thread.h"

namespace boxsim {

class SerialSink {
 public:
  virtual ~SerialSink() = default;
  virtual void onConnect() {}     // a PC opened the port
  virtual void onDisconnect() {}  // the PC closed it (or broke the protocol)
  virtual void onBytes(const uint8_t* data, size_t n) = 0;
  virtual void onLines(bool /*dtr*/, bool /*rts*/) {}  // DTR/RTS after a change
  virtual void onSettings(const plat::serial::LineSettings& /*line*/) {}
  virtual void onBreak(bool /*on*/) {}
};

enum class Direction { ToPc, ToBox };

class SerialLine {
 public:
  // nullptr with *error set when the socket or pty cannot be made. The sink
  // must outlive the line.
  static std::unique_ptr<SerialLine> serveVirtual(const std::string& socketPath, SerialSink& sink,
                                                  std::string* error);
  static std::unique_ptr<SerialLine> servePty(SerialSink& sink, std::string* error);
  ~SerialLine();  // stops both threads, closes the socket or pty
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // The socket path (for a comports entry) or the pty slave path.
  const std::string& path() const { return end_->path(); }

  // Queues bytes for the PC; never blocks. Bytes sent while no PC is there
  // are dropped when they come up.
  void send(const uint8_t* data, size_t n);
  // Waits until everything queued has gone out; false after timeoutMs.
  bool waitSent(uint32_t timeoutMs);
  // Bytes queued for the PC that have not gone out yet.
  size_t queued() const;
  // The modem lines the PC sees (virtual ports only; false on a pty).
  bool setModem(const plat::serial::ModemStatus& status);

  // The box's own line speed; 0 (the default) follows the PC's.
  void setBoxBaud(uint32_t baud);
  plat::serial::LineSettings pcSettings() const;
  bool dtr() const;
  bool rts() const;
  bool connected() const { return end_->connected(); }
  // Drops the PC's connection like a pulled cable (virtual ports only).
  bool unplug();

  // Faults, per direction; each applies to the next bytes that pass.
  void corruptNext(Direction dir, uint8_t xorMask = 0xFF);  // one byte XORed
  void dropNext(Direction dir, size_t n);                   // n bytes vanish
  void injectNoise(Direction dir, std::vector<uint8_t> bytes);  // extra bytes on the line
  void setSilent(Direction dir, bool on);  // ToPc: the box is mute; ToBox: deaf
  void clearFaults();

 private:
  struct Faults {
    uint8_t corruptMask = 0;
    size_t drop = 0;
    bool silent = false;
    std::vector<uint8_t> noise;
  };

  SerialLine(std::unique_ptr<plat::serial::BoxEnd> end, SerialSink& sink);
  void start();
  void receiveLoop(plat::Event& exit);
  void transmitLoop(plat::Event& exit);
  void deliver(plat::Event& exit, const std::vector<uint8_t>& bytes);
  // Applies faults and line-speed garbling; returns what survives.
  std::vector<uint8_t> pass(Direction dir, const uint8_t* data, size_t n);
  double bytesPerSecond() const;

  std::unique_ptr<plat::serial::BoxEnd> end_;
  SerialSink& sink_;

  mutable std::mutex mu_;
  std::condition_variable sentCv_;
  plat::serial::LineSettings pc_;
  uint32_t boxBaud_ = 0;
  bool dtr_ = false;
  bool rts_ = false;
  Faults faults_[2];
  std::deque<uint8_t> toPc_;
  bool sending_ = false;  // bytes taken from toPc_ but not yet out
  plat::Event txWork_{plat::Reset::Auto};
  // Paces bytes from the PC; the receive thread's alone. One for the line's
  // life, so that line time left over at the end of one arrival counts for
  // the next (a pacer per arrival lost it, and a PC writing package after
  // package saw the box take them 10 % slower than the baud rate).
  Pacer toBox_{0};

  plat::Thread receiver_;
  plat::Thread transmitter_;
};

}  // namespace boxsim
