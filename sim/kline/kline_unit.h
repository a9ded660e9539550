// A control unit on a K-line. It sleeps until a five-baud initialisation at
// its address (or the OBD address 0x33) or a fast initialisation
// (wake-up pattern and StartCommunication) wakes it, then answers ISO 9141-2
// (68 6A F1 ...) and ISO 14230 (C2 33 F1 ... / 82 <addr> F1 ...) OBD
// requests after its P2 time, and falls asleep again after P3_MAX without
// a request. Whether it answers the initialisations is configurable, so a
// vehicle can leave an initialisation unanswered.
//
// A unit with an ID code also knows the block dialogue: when the tester
// sends one byte (its mode byte) within kModeByteWaitMs of the unit's
// inverted address, the unit sends its two sub key bytes, then its ID code
// after P2, and from then on answers every block whose last byte is the sum
// of the others with its acknowledge block after P2 (until P3_MAX passes
// without a block).
//
// All logic runs on the line's thread (LineNode callbacks and timers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kline/line_bus.h"
#include "kline/obd_answers.h"

namespace boxsim::kline {

struct UnitConfig {
  std::string name = "ECU";
  uint8_t address = 0x10;        // source address of its answers
  bool answersFiveBaud = true;   // sends sync and key bytes to a five-baud init
  bool answersFastInit = true;   // answers StartCommunication after a wake-up
  uint8_t keyByte1 = 0x08;       // five-baud key bytes (ISO 9141-2: 08 08 or 94 94)
  uint8_t keyByte2 = 0x08;
  uint8_t fastKeyByte1 = 0xE9;   // StartCommunication answer key bytes (ISO 14230)
  uint8_t fastKeyByte2 = 0x8F;
  double baud = 10400;
  uint32_t w1Ms = 60;    // end of the address to the sync byte
  uint32_t w2Ms = 10;    // sync to key byte 1
  uint32_t w3Ms = 5;     // key byte 1 to key byte 2
  uint32_t w4Ms = 30;    // inverted key byte 2 to the inverted address
  uint32_t p1Us = 0;     // gap between the bytes of an answer
  uint32_t p2Ms = 30;    // end of a request to the answer
  uint32_t p3MaxMs = 5000;  // idle time after which the unit sleeps again
  line::ObdProfile obd;
  // The block dialogue (above); an empty ID code turns it off.
  std::vector<uint8_t> idCode;
  uint8_t subKeyByte1 = 0x01;
  uint8_t subKeyByte2 = 0x8A;
  std::vector<uint8_t> blockAck = {0x02, 0x09, 0x0B};
  // Faults: never answers; answers this much later; sends byte n of every
  // answer broken (its bits inverted, so its checksum fails); -1: none.
  bool silent = false;
  uint32_t lateMs = 0;
  int brokenByte = -1;
};

class Unit : public line::LineNode {
 public:
  Unit(UnitConfig config, std::shared_ptr<line::LineBus> bus);
  ~Unit() override;  // detaches from the line
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void onTransmission(const line::Transmission& t) override;
  const UnitConfig& config() const { return config_; }

  static constexpr uint32_t kModeByteWaitMs = 200;

 private:
  // ISO 9141-2 initialisation as the unit goes through it.
  enum class State { Asleep, SendingKeyBytes, WaitInvertedKeyByte2, WokenUp, Awake, Blocks };

  void onFiveBaudAddress(uint8_t address);
  void onRequest(const line::Transmission& t);
  void onBlock(const line::Transmission& t);
  void sendBytes(std::vector<uint8_t> bytes, uint32_t delayMs);
  void sendInvertedAddress();
  bool asleepByIdle() const;
  void touch();

  const UnitConfig config_;
  std::shared_ptr<line::LineBus> bus_;
  State state_ = State::Asleep;
  uint8_t initAddress_ = 0;
  uint64_t lastActivityUs_ = 0;
  line::LineBus::TimerId invertedTimer_ = 0;
  uint64_t modeByteUntilUs_ = 0;  // a mode byte before this starts the block dialogue
};

}  // namespace boxsim::kline
