// What the box's firmware does alike for every protocol on a single-wire
// line (K-line, J1850, SCI): the transmit command and its status poll, the
// echo of sent messages (LOOPBACK), hardware filters, periodic messages,
// the configuration values the firmware owns, and received messages as
// vehicle-message frames with their time stamps. A protocol family derives
// from it and adds its wire form (checksum or CRC), its timing, what it
// accepts from the line and its own commands.
//
// Threads: onCommand runs on the box's receive thread, the LineNode
// callbacks on the line's thread; the engine's state is under mu_. A
// derived class must call detachFromLine() first thing in its destructor,
// so no callback runs into a half-destroyed engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "boxsim/engine.h"
#include "kline/line_bus.h"

namespace boxsim::line {

struct ParamDefault {
  uint32_t id;
  uint32_t value;
};

// Little-endian readers of command payloads (the caller checks the size).
inline uint16_t getU16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}
inline uint32_t getU32(std::span<const uint8_t> p, size_t at) {
  return p[at] | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) |
         (uint32_t{p[at + 3]} << 24);
}
void putU32(std::vector<uint8_t>& v, uint32_t x);

// Status bytes of vehicle-message frames.
inline constexpr uint8_t kStatusReceived = 0x00;
inline constexpr uint8_t kStatusEcho = 0x01;
// Flags byte of a transmit: the message a write waits for.
inline constexpr uint8_t kTxBlocking = 0x80;
inline constexpr uint32_t kParamDataRate = 1;
inline constexpr uint32_t kParamLoopback = 3;
inline constexpr uint32_t kParamPins = 0x8001;  // J1962_PINS

// Answers of SET_CONFIG (Data[0]).
inline constexpr uint8_t kConfigOk = 1;
inline constexpr uint8_t kConfigOutOfRange = 2;
inline constexpr uint8_t kConfigPinInvalid = 3;

// A connector pin that can carry a signal: 1 to 16 but the grounds (4, 5)
// and battery (16).
inline bool signalPin(uint32_t pin) { return pin >= 1 && pin <= 15 && pin != 4 && pin != 5; }

class LineEngine : public ProtocolEngine, public LineNode {
 public:
  // periodicHeader: payload bytes of 0x15 before the message (slot, 16-bit
  // interval and, for SCI, a flags byte).
  LineEngine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<LineBus> bus,
             std::span<const ParamDefault> defaults, size_t periodicHeader);
  ~LineEngine() override;

  Outcome onCommand(const Frame& command, ChannelState& state, BoxOutput& out) override;
  void onTransmission(const Transmission& t) override;
  void onSent(const Transmission& t) override;
  // Transmissions this receiver could not read (sent at another rate).
  uint64_t framingErrors() const;

 protected:
  // The transmission for a message of the PC (checksum or CRC added), or
  // nullopt when the message cannot go out (the transmit answers 0).
  virtual std::optional<Transmission> wireForm(std::span<const uint8_t> msg, uint8_t flags) = 0;
  // Wire time of a transmission of this engine.
  virtual uint32_t durationUs(const Transmission& t) = 0;
  // Microseconds a transmit must still wait before it may start (K-line
  // P3_MIN after the last answer); under mu_.
  virtual uint32_t holdOffUs() { return 0; }
  // A transmission of another node, under mu_. Call deliver() for what
  // reaches the PC.
  virtual void receive(const Transmission& t) = 0;
  // Protocol-specific commands (initialisations, lookup table ...), under
  // mu_ and the box's lock. NotHandled: the box's table answers.
  virtual Outcome familyCommand(const Frame&, ChannelState&) { return Outcome::NotHandled; }
  // The message bytes as the PC gets them back (echo) from a transmission.
  virtual std::vector<uint8_t> pcForm(const Transmission& t) { return t.bytes; }
  // Whether the firmware takes one SET_CONFIG pair: kConfigOk, or
  // kConfigOutOfRange (unknown parameter, value out of range) or
  // kConfigPinInvalid. A list is taken only when every pair is.
  virtual uint8_t checkParam(uint32_t id, uint32_t value) const = 0;
  // After SET_CONFIG changed params_ (under mu_).
  virtual void configChanged() {}
  // This engine's own transmission has passed the line (under mu_), after
  // the echo.
  virtual void sent(const Transmission&) {}

  void detachFromLine();
  uint32_t param(uint32_t id) const;  // set value, or the default, or 0
  double dataRate() const;            // DATA_RATE as a rate (7812 means 7812.5)
  // Sends a received (or echoed) message to the PC. Received messages
  // (status without the echo bit) pass the hardware filters first; the
  // time stamps are the box's units of 100 us for moments of the clock.
  void deliver(std::span<const uint8_t> data, uint8_t status, uint64_t stampUs,
               uint64_t secondUs, bool filtered = true);
  bool passesFilters(std::span<const uint8_t> data) const;
  void answer(uint8_t code, std::span<const uint8_t> payload);
  void answerByte(uint8_t code, uint8_t value);
  // Puts a transmission of this engine on the line (after holdOffUs).
  void send(Transmission t);

  mutable std::mutex mu_;
  const ChannelInfo info_;
  BoxOutput& out_;
  std::shared_ptr<LineBus> bus_;

 private:
  struct Filter {
    std::vector<uint8_t> pattern, mask;
    uint8_t type = 0;  // 0: not enabled; 1 pass; 2 block
  };
  struct Periodic {
    std::vector<uint8_t> message;
    uint8_t flags = 0;
    uint32_t intervalMs = 0;
    LineBus::TimerId timer = 0;
  };
  void filterCommand(const Frame& f);
  void periodicCommand(const Frame& f);
  void firePeriodic(uint8_t slot);
  void stopPeriodic(uint8_t slot);
  std::vector<uint8_t> getConfig(std::span<const uint8_t> request) const;

  std::vector<ParamDefault> defaults_;
  size_t periodicHeader_;
  std::map<uint32_t, uint32_t> params_;
  std::map<uint8_t, Filter> filters_;
  std::map<uint8_t, Periodic> periodic_;
  uint32_t blockingPending_ = 0;
  uint32_t periodicGeneration_ = 0;
  uint64_t framingErrors_ = 0;
  bool detached_ = false;
};

}  // namespace boxsim::line
