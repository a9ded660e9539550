// The library's COM port: a plat::serial::Port set up for the package
// protocol, with the reading and writing rules both the protocol and the
// bootstrap download use.
//
// Set-up: the line at the configured baud rate, 8N1, no handshake; input
// queue 0x8800 bytes, output queue 280; reads return at once with what is
// there. The line settings found at the open are kept so that close can
// restore them.
//
// write() waits for room in the output queue (checked every millisecond, at
// most kWriteRoomMs), then writes the bytes as one piece; bytes that found
// no room stay unsent and are logged. read() never waits. Every member may
// be called from any thread; reads and writes each take their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "LinePort.h"
#include "platform/serial.h"

namespace quzarserial {

class ComPort final : public LinePort {
 public:
  static constexpr size_t kInQueue = 0x8800;
  static constexpr size_t kOutQueue = 280;
  static constexpr uint32_t kWriteRoomMs = 1000;

  explicit ComPort(Log& log) : log_(log) {}

  // Opens COMn; false with *text set ("open failed, wrong or used COM port:
  // \\.\COMn").
  bool open(unsigned number, std::string* text);
  // Applies the settings above; false with *text set (the set-up text).
  bool setup(uint32_t baud, std::string* text);
  // Restores the line settings found at the open (when setup ran).
  void restore();
  void close();
  bool isOpen() const { return port_.isOpen(); }
  // Gives the open port away (its handle went to a client); this object is
  // closed afterwards.
  plat::serial::Port release();

  // 9,600,000 / baud rate, in microseconds; and the poll period in ms.
  uint32_t byteTimeUs() const { return byteTimeUs_; }
  uint32_t pollPeriodMs() const { return byteTimeUs_ * 115 / 1000 + 1; }

  // LinePort
  size_t inQueue() override { return port_.inQueue(); }
  size_t read(uint8_t* buf, size_t n) override;
  size_t write(const uint8_t* buf, size_t n) override;
  size_t outQueue() override { return port_.outQueue(); }
  size_t outFree() override { return port_.outFree(); }

  bool writeByte(uint8_t b) { return write(&b, 1) == 1; }
  // One byte if there is one now; -1 otherwise.
  int readByteNow();
  // Waits until the output queue is empty, at most timeoutMs.
  void waitSent(uint32_t timeoutMs);
  // The short clearing of the input: single bytes read until none comes,
  // 50 ms, again until a pass reads nothing.
  void clearInput();

  void setDtr(bool on) { port_.setDtr(on); }
  void setRts(bool on) { port_.setRts(on); }
  bool carrier();
  intptr_t nativeHandle() const { return port_.nativeHandle(); }
  plat::serial::Kind kind() const { return port_.kind(); }

  // Waits for received bytes (at most timeoutMs); true when some came.
  // cancel ends the wait early.
  bool waitReceived(uint32_t timeoutMs, plat::Event* cancel);

 private:
  Log& log_;
  plat::serial::Port port_;
  plat::serial::LineSettings found_{};
  bool restore_ = false;
  uint32_t byteTimeUs_ = 83;
  std::mutex readMu_;
  std::mutex writeMu_;
};

}  // namespace quzarserial
