// The K-line part of the Quzar firmware (group 0xF0), shared by every
// transport of the firmware (USB box, serial box).
//
// What it answers (object layouts in quzar/include/quzar.h):
//   InitReq (2)             InitConf [3] channel, [4] error 0
//   SetSpeed/GetSpeed       [4..7] the baud rate, [8] error 0
//   ResetTimer, SetRxTimeout confirmations with error 0
//   TxBlockReq (28)         TxBlockConf at once ([4] 0, or 1 for a block that
//                           is not 3n + 5 bytes with 1 <= n <= 80), then the
//                           bytes go onto the K-line
//   FastInitReq (30)        the wake-up pattern and C1 33 F1 81 66
//   5BaudInitReq (34)       a five-baud initialisation on the K-line (below)
//   anything the units send comes back as RxDataInd: [8] receive error,
//   [9] n, n x (16-bit time, byte) from 10; length 3n + 10 rounded up to even.
//
// The five-baud initialisation: the address (request byte 16) at 5 baud; the
// unit's sync byte 0x55 (what starts less than W1 = 20 ms after the address
// is ignored: it was sent before the address, not in answer to it), key byte 1 and key byte 2, each within
// kByteWaitMs; the inverted key byte 2 back; the unit's inverted address.
// A request of 22 bytes carries a mode ([18..21], not 0): then the low byte
// of the mode goes out after the inverted address and the unit's two sub key
// bytes end the initialisation; what the unit sends afterwards (its ID code)
// comes back as RxDataInd. The confirmation (5BaudInitConf, 0x23) is 7 bytes
// ([4] [5] key bytes, [6] error) without a mode and 9 bytes (also [7] [8] sub
// key bytes) with one. Error codes: 0x01 no sync byte, 0x02 a wrong sync byte
// or missing key bytes, 0x03 no inverted address, 0x04 no sub key bytes,
// 0x10 an initialisation is already running.
//
// Faults (KLineFaults) stay set until replaced.
//
// Thread-safety: receive() and setFaults() from any thread; the line
// callbacks run on the line's thread. Output goes through `emit` (the
// firmware's sink) with this part's state lock held, so `emit` must never
// call back into this part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kline/line_bus.h"

namespace boxsim::quzar {

struct KLineFaults {
  // InitReq: no confirmation; a KLineSetSpeedConf instead of InitConf; this
  // error code in the confirmation.
  bool initSilent = false;
  bool initWrongObject = false;
  uint8_t initError = 0;
  // 5BaudInitReq: the same three, the wrong object being a FastInitConf;
  // confirmationLength (not 0) cuts or pads the confirmation to that length.
  bool fiveBaudSilent = false;
  bool fiveBaudWrongObject = false;
  uint8_t fiveBaudError = 0;
  uint8_t confirmationLength = 0;
  // The first RxDataInd after a five-baud initialisation with a mode (the ID
  // code) carries receive error 1.
  bool idCodeReceiveError = false;
};

class KLinePart : public line::LineNode {
 public:
  using Emit = std::function<void(std::span<const uint8_t> objects)>;
  static constexpr uint32_t kByteWaitMs = 300;  // each byte of the unit during an init

  // bus may be null: then nothing goes onto a line and every five-baud
  // initialisation ends with error 0x01.
  KLinePart(std::shared_ptr<line::LineBus> bus, Emit emit);
  ~KLinePart() override;  // leaves the line (bounded by a running callback)
  KLinePart(const KLinePart&) = delete;
  KLinePart& operator=(const KLinePart&) = delete;

  void receive(std::span<const uint8_t> object);  // group 0xF0, length checked
  void setFaults(const KLineFaults& faults);

  void onTransmission(const line::Transmission& t) override;
  void onSent(const line::Transmission& t) override;

 private:
  // The five-baud initialisation as the box goes through it.
  enum class Init { Idle, SendingAddress, WaitSync, WaitKeyByte1, WaitKeyByte2, WaitInvertedAddress,
                    WaitSubKeyByte1, WaitSubKeyByte2 };

  void confirm(uint8_t oid, std::vector<uint8_t> payload);
  void startFiveBaud(std::span<const uint8_t> o);
  void onInitByte(uint8_t b);            // under mu_
  void armByteTimer();                   // under mu_
  void finishFiveBaud(uint8_t error);    // under mu_
  void sendBytes(std::vector<uint8_t> bytes);
  void emitRxData(std::span<const uint8_t> bytes);

  std::shared_ptr<line::LineBus> bus_;
  Emit emit_;

  std::mutex mu_;  // everything below
  KLineFaults faults_;
  uint32_t baud_ = 10400;
  Init init_ = Init::Idle;
  uint8_t channel_ = 0;
  uint8_t address_ = 0;
  uint32_t mode_ = 0;
  uint8_t keys_[4] = {0, 0, 0, 0};  // key bytes 1 and 2, sub key bytes 1 and 2
  line::LineBus::TimerId timer_ = 0;
  bool idCodePending_ = false;  // the next RxDataInd is the ID code
  uint64_t addressEndUs_ = 0;   // when the five-baud address left the wire
};

}  // namespace boxsim::quzar
