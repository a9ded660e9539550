// The Quzar firmware of the box, independent of the transport that carries
// its objects (USB bulk transfers, serial packages).
//
// A transport plugs in with two calls:
//   * receive(object): one whole object from the PC (the transport has cut
//     it out of its wire format: one USB transfer, one serial package);
//   * setSink(sink): where the firmware's objects for the PC go. The sink
//     gets one or more whole, concatenated objects per call and frames them
//     for its wire (the USB port pads odd lengths, the serial link packs).
//
// What the firmware answers (payload layouts the libraries leave open are
// ours and written down in sim/README.md, "The Quzar firmware"):
//   group 0 object 0 (GetHwSwInfo)  the 64-byte HwSwInfo object (group 0x40)
//   group 1                         echoed unchanged
//   group 2 object 2                GlobDeviceInfoConf
//   group 3 (CAN layer 2)           confirmations; TxObjectReq puts a frame on
//                                   the CAN bus; frames of other nodes come
//                                   back as RxObjectInd while the bus is on
//   group 0xF0 (K-line)             KLinePart (quzar_kline.h): confirmations;
//                                   TxBlockReq and the initialisations go onto
//                                   the K-line; what the units send comes back
//                                   as RxDataInd
//   anything else                   a general error indication
//
// Thread-safety: every member may be called from any thread; receive() from
// one thread at a time. The sink is called with the output lock held (so
// objects leave in one order) and must not call back into the firmware.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "can/can_bus.h"
#include "kline/line_bus.h"
#include "quzar/quzar_kline.h"

namespace boxsim::quzar {

struct FirmwareInfo {
  std::string firmwareCode = "QZ-KV1U";  // GlobDeviceInfoConf [3..11]
  std::string shortName = "CL21";        // [12..20]
  std::string versionCode = "1.00";      // [21..26]
  std::string longName = "Quzar CAN/K-line firmware (simulated)";  // [27..]
  uint16_t runningCode = 6;              // HwSwInfo offset 60: 6 = Quzar firmware
  uint32_t serialNumber = 0;
};

// CAN frames in the CanL2 object layout (TxObjectReq and RxObjectInd):
// [3] channel, [4] 0, [5] data length (bits 0-3), bit 7 set for a 29-bit
// identifier, bit 6 for a remote frame; [6..9] the identifier descriptor
// (11-bit: [6] = id >> 3, [7] = (id & 7) << 5; 29-bit: id << 3, most
// significant byte first); [10..17] data.
std::vector<uint8_t> rxObjectInd(const can::CanFrame& frame, uint8_t channel = 0);
bool frameFromTxObject(std::span<const uint8_t> object, can::CanFrame* frame);

class QuzarFirmware {
 public:
  using Sink = std::function<void(std::span<const uint8_t> objects)>;

  // can and kline may be null: then CAN frames and K-line blocks go nowhere.
  QuzarFirmware(FirmwareInfo info, std::shared_ptr<can::CanBus> can,
                std::shared_ptr<line::LineBus> kline);
  ~QuzarFirmware();  // leaves the buses (bounded by a running callback)
  QuzarFirmware(const QuzarFirmware&) = delete;
  QuzarFirmware& operator=(const QuzarFirmware&) = delete;

  void setSink(Sink sink);  // nullptr: output is discarded
  void receive(std::span<const uint8_t> object);

  // On demand, for tests and the simulator's options:
  void sendFlowStatus(bool stop);                 // 06 FF 04 00 0x 00
  void sendDebugText(const std::string& text);    // "$..." general error indication
  void sendRaw(std::span<const uint8_t> objects); // any bytes, as one sink call
  // Fault: the next request of group/oid is answered with these bytes (one
  // or more objects, hostile ones too, as one sink call) instead of its own
  // answer.
  void answerNext(uint8_t group, uint8_t oid, std::vector<uint8_t> objects);
  // count RxObjectInd objects (identifier 0x7E8, a 32-bit counter in the
  // first data bytes), perCall objects to one sink call; bytesPerSecond > 0
  // paces them as a USB pipe of that rate would (0: as fast as the sink
  // takes them). Blocks until all are sent.
  void flood(uint32_t count, uint32_t perCall = 16, uint32_t bytesPerSecond = 0);

  // The K-line part, for its faults.
  KLinePart& kLinePart() { return *klinePart_; }

  uint64_t objectsReceived() const { return received_.load(); }
  uint64_t framesSent() const { return framesSent_.load(); }
  bool busOn() const { return busOn_.load(); }

 private:
  class CanPort;

  void emit(std::span<const uint8_t> objects);
  void confirm(uint8_t group, uint8_t oid, std::vector<uint8_t> payload);
  void generalError(const std::string& text);
  void hwSwInfo();
  void glob(std::span<const uint8_t> o);
  void canL2(std::span<const uint8_t> o);
  void onCanFrame(const can::CanFrame& f);

  const FirmwareInfo info_;
  std::shared_ptr<can::CanBus> can_;
  std::shared_ptr<line::LineBus> kline_;
  std::unique_ptr<CanPort> canPort_;
  std::unique_ptr<KLinePart> klinePart_;

  std::mutex outMu_;
  Sink sink_;
  std::mutex faultMu_;  // replaced_
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> replaced_;

  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> framesSent_{0};
  std::atomic<bool> busOn_{false};
  std::atomic<uint32_t> maskCode_[2] = {0, 0};  // acceptance code, mask
  uint64_t startUs_ = 0;
};

}  // namespace boxsim::quzar
