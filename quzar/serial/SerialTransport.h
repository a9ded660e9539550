// The RS-232 transport of QZN4quo_: the open sequence (port set-up, the
// firmware check, the bootstrap download or the modem path, the two
// protocol threads), the close sequence, and the package protocol between
// the object contract (qz::Dispatcher) and the box.
//
// Threads: Thread_ComPortPoll runs the poll round every poll period (about
// 115 byte times: 10 ms at 115200 baud); Thread_RxComPortEvent runs the
// receive procedure as bytes arrive. Both signal the client's event when a
// package became ready. close() joins both before it releases the port.
// open() and close() run on the client's writing thread (the Dispatcher
// serialises them with the writes); receive() on the reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ComPort.h"
#include "DebugLog.h"
#include "PackageLink.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "quzar/Dispatcher.h"

namespace quzarserial {

class SerialTransport final : public qz::Transport {
 public:
  // The board the interface information names.
  static qz::Rules rules();

  SerialTransport();
  ~SerialTransport() override;

  // The dispatcher this transport reports to (its answer queue and event);
  // set once, before the first call.
  void attach(qz::Dispatcher& dispatcher) { dispatcher_ = &dispatcher; }
  // The folder the firmware files and the debug log are looked for in
  // (ends with '/'); default: the library's own folder.
  const std::string& folder() const { return folder_; }

  std::string open(const qz::OpenRequest& request) override;
  void close() override;
  void pump(qz::TxRing& ring) override;
  uint16_t receive(uint8_t* buffer) override;
  bool driverObject(const uint8_t* object, uint16_t* result) override;
  bool localObject(const uint8_t* object, uint16_t* result) override;

 private:
  // The transmit ring as the pump sees it; the ring is the Dispatcher's
  // and lives as long as the library.
  class RingSource final : public ObjectSource {
   public:
    void set(qz::TxRing* ring) { ring_.store(ring, std::memory_order_release); }
    const uint8_t* front() override;
    void pop() override;

   private:
    std::atomic<qz::TxRing*> ring_{nullptr};
  };

  std::string openSequence(const qz::OpenRequest& request);
  bool firmwareRuns();
  std::string connectWithoutFirmware(const struct SerialSettings& settings);
  std::string startThreads();
  void pollLoop(plat::Event& exit);
  void rxEventLoop(plat::Event& exit);
  void signalClient();
  void lostObject(const std::string& text);

  std::string folder_;
  qz::Dispatcher* dispatcher_ = nullptr;
  DebugLog log_;
  ComPort port_{log_};
  RingSource source_;
  PackageLink link_;
  std::atomic<bool> active_{false};  // the protocol threads run
  bool restoreLines_ = false;
  std::atomic<bool> handedOver_{false};
  // Ports whose handle a client took: kept open until the library unloads.
  std::vector<plat::serial::Port> handed_;
  plat::Event wake_{plat::Reset::Auto};
  plat::Thread poll_;
  plat::Thread rxEvent_;
};

}  // namespace quzarserial
