// The box's K-line firmware for one channel (ISO9141 and ISO14230 on the
// first K-line, handles 3 and 4, or the second, 30 and 29): transmit with
// the checksum added (not with ISO9141_NO_CHECKSUM), the P3_MIN pause
// before a request and P4_MIN between its bytes, received messages with
// their start-of-message indication, the five-baud initialisation (0x0B,
// polled with 0x28) and the fast initialisation (0x0C, polled with 0x27) as
// explicit state machines, and the multiplexer (0x1F).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kline/line_engine.h"

namespace boxsim::kline {

struct EngineOptions {
  // Send a start-of-message indication (status 0x02, the first byte) before
  // each received message, as J2534 asks for ISO 9141 and ISO 14230.
  bool startOfMessage = true;
  // Also send the initialisation's result unasked when it ends (boxes the
  // PC does not poll: board 44, board 32 on USB).
  bool announceInitResult = false;
};

class Engine : public line::LineEngine {
 public:
  Engine(const ChannelInfo& info, BoxOutput& out, std::shared_ptr<line::LineBus> bus,
         EngineOptions options);
  ~Engine() override;

  static bool isKLineHandle(uint8_t handle);

 protected:
  std::optional<line::Transmission> wireForm(std::span<const uint8_t> msg, uint8_t flags) override;
  uint32_t durationUs(const line::Transmission& t) override;
  uint32_t holdOffUs() override;
  void receive(const line::Transmission& t) override;
  Outcome familyCommand(const Frame& f, ChannelState& state) override;
  void sent(const line::Transmission& t) override;
  uint8_t checkParam(uint32_t id, uint32_t value) const override;

 private:
  // The tester's side of ISO 9141-2 / ISO 14230-2 initialisation.
  enum class Phase {
    None,
    // five-baud
    IdleBeforeAddress,  // W5
    Address,            // the address byte at 5 baud
    Sync,               // waiting for 0x55 (W1)
    KeyByte1,           // W2
    KeyByte2,           // W3
    InvertedKeyByte2,   // the tester's answer after W4
    InvertedAddress,    // the unit's answer
    // fast
    IdleBeforeWakeUp,   // TIDLE
    WakeUp,             // TiniL low, then high up to TWUP
    StartCommunication,
    StartCommunicationResponse,
  };
  static constexpr uint8_t kFailed = 0;
  static constexpr uint8_t kDone = 1;
  static constexpr uint8_t kRunning = 2;

  void startFiveBaud(uint8_t address);
  void startFast(std::vector<uint8_t> message, bool wantResponse);
  void fiveBaudByte(uint8_t b, uint64_t endUs);
  void finishFiveBaud(uint8_t status);
  void finishFast(uint8_t status, uint64_t stampUs, std::vector<uint8_t> response);
  void armTimeout(uint32_t ms);
  void sendOwn(line::Symbol symbol, std::vector<uint8_t> bytes);
  bool noChecksum() const;
  std::vector<uint8_t> fiveBaudAnswer() const;
  std::vector<uint8_t> fastAnswer() const;

  const EngineOptions options_;
  Phase phase_ = Phase::None;
  uint8_t address_ = 0;
  uint8_t keyBytes_[2] = {0, 0};
  uint8_t fiveBaudStatus_ = kFailed;
  uint8_t fastStatus_ = kFailed;
  uint32_t fastStamp_ = 0;
  std::vector<uint8_t> fastResponse_;
  std::vector<uint8_t> startMessage_;
  bool wantResponse_ = true;
  line::LineBus::TimerId timeout_ = 0;
  uint64_t swallowUntilUs_ = 0;  // the inverted address a tester skipped
  uint64_t lastRxEndUs_ = 0;
  uint8_t multiplexer_ = 0;
};

}  // namespace boxsim::kline
