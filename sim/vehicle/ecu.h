// A simulated control unit on a CAN bus: ISO 15765-2 transport on its
// request and response identifiers (with the flow control of its scenario
// entry, honouring the tester's), and the OBD-II and UDS services of its
// scenario entry.
//
// Runs entirely on its bus's thread (frames and timers); the destructor
// leaves the bus first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "can/can_bus.h"
#include "can/isotp.h"
#include "vehicle/scenario.h"

namespace boxsim::vehicle {

using Bytes = std::vector<uint8_t>;

class Ecu : public can::CanNode {
 public:
  Ecu(EcuSpec spec, std::shared_ptr<can::CanBus> bus);
  ~Ecu() override;
  Ecu(const Ecu&) = delete;
  Ecu& operator=(const Ecu&) = delete;

  const EcuSpec& spec() const { return spec_; }
  void onCanFrame(const can::CanFrame& frame) override;
  void onCanTransmitted(const can::CanFrame& frame) override;

  // The answer to one request; nullopt: no answer. Also used directly by tests.
  std::optional<Bytes> serve(const Bytes& request, bool functional);

  // A programming unit (`flash`): what the last download wrote, and how
  // many downloads ended with RequestTransferExit. Any thread.
  Bytes flashImage() const;
  uint32_t downloads() const;

 private:
  using Service = std::optional<Bytes> (Ecu::*)(const Bytes& request, bool functional);
  struct ServiceEntry {
    uint8_t sid;
    Service handler;
  };
  static const ServiceEntry kServices[];

  void onRequest(Bytes request, bool functional);
  void answerWith(const Bytes& request, Bytes answer);  // with its pending frames
  void respond(Bytes response);
  void sendNext();
  void sendFrame(const std::vector<uint8_t>& pci, bool segment);
  can::IsoTpOps ops(bool segments);

  std::optional<Bytes> obdCurrentData(const Bytes& req, bool functional);
  std::optional<Bytes> obdVehicleInfo(const Bytes& req, bool functional);
  std::optional<Bytes> sessionControl(const Bytes& req, bool functional);
  std::optional<Bytes> testerPresent(const Bytes& req, bool functional);
  std::optional<Bytes> readDataByIdentifier(const Bytes& req, bool functional);
  std::optional<Bytes> writeDataByIdentifier(const Bytes& req, bool functional);
  std::optional<Bytes> securityAccess(const Bytes& req, bool functional);
  std::optional<Bytes> routineControl(const Bytes& req, bool functional);
  std::optional<Bytes> requestDownload(const Bytes& req, bool functional);
  std::optional<Bytes> transferData(const Bytes& req, bool functional);
  std::optional<Bytes> requestTransferExit(const Bytes& req, bool functional);
  std::optional<Bytes> negative(uint8_t sid, uint8_t code, bool functional) const;

  EcuSpec spec_;
  std::shared_ptr<can::CanBus> bus_;
  can::IsoTpSender sender_;
  can::IsoTpReceiver physical_;
  can::IsoTpReceiver functional_;
  std::deque<Bytes> outbox_;
  std::deque<bool> inFlight_;  // per frame on the bus: a segment of the sender?
  uint8_t session_ = 1;
  bool seedSent_ = false;
  bool unlocked_ = false;
  // Flash programming (bus thread; the image also read by tests).
  bool downloading_ = false;
  uint32_t downloadSize_ = 0;
  uint8_t blockCounter_ = 1;
  size_t lastBlockLength_ = 0;
  mutable std::mutex flashMu_;
  Bytes flashImage_;
  uint32_t downloads_ = 0;
};

}  // namespace boxsim::vehicle
