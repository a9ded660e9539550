/*
 * Routes each written object to the driver-group handler, to the transport's local answers or to
 * the transmit ring, and reads back from the answer queue before the transport. Writes, opens and
 * closes run under writeMu_, while read() takes no part in that lock and relies on the atomics and
 * the queue's own lock. A removal only sets a flag and queues an indication; the next accepted
 * write does the closing.
 */
#include "quzar/Dispatcher.h"

#include <cstdio>

#include "platform/time.h"

namespace qz {

Dispatcher::Dispatcher(Transport& transport, Rules rules) : transport_(transport), rules_(rules) {}

Dispatcher::~Dispatcher() {
  std::lock_guard<std::mutex> lock(writeMu_);
  transport_.close();
}

int32_t Dispatcher::setEvent(int fd) { return event_.set(fd) ? QZ_OK : QZERR_SET_EVENT; }

uint16_t Dispatcher::answer(const Slot& object) {
  if (!answers_.put(object.data())) return QZERR_WR_BUFFER_FULL;
  transport_.answered();
  return QZ_OK;
}

void Dispatcher::deviceRemoved() {
  // The exchange lets one caller through per removal, so racing threads cannot queue the
  // indication twice.
  if (removed_.exchange(true)) return;
  Slot ind;
  makeGeneralError(ind, "device removed");
  if (answers_.put(ind.data())) transport_.answered();
}

uint16_t Dispatcher::write(const uint8_t* object) {
  if (object == nullptr || !validLength(object[0])) return QZERR_ILLEGALOBJECT;
  std::lock_guard<std::mutex> lock(writeMu_);
  // Clearing open_ in the same step makes this close run once per removal; removed_ stays set, so
  // non-driver objects are still refused below.
  if (removed_.load() && open_.exchange(false)) {
    // Found gone on the receive thread: release it here, on the client's
    // thread, where the receive thread can be joined.
    transport_.close();
  }
  if (object[1] == QZ_GID_Driver) return writeDriverObject(object);
  if (!open_.load() || removed_.load()) return QZERR_CHANNEL_OPEN;
  uint16_t result = QZ_OK;
  if (transport_.localObject(object, &result)) return result;
  return queueObject(object);
}

uint16_t Dispatcher::queueObject(const uint8_t* object) {
  // With the default rules, put() is tried six times with a pump after each of the first five
  // failures, so the pauses add up to at most 5 * 50 = 250 ms.
  for (uint32_t attempt = 0; !tx_.put(object); ++attempt) {
    if (attempt + 1 >= rules_.fullRingAttempts || removed_.load()) return QZERR_WR_BUFFER_FULL;
    transport_.pump(tx_);
    if (tx_.full() && rules_.fullRingPauseMs > 0) plat::sleepUnscaled(rules_.fullRingPauseMs);
  }
  transport_.pump(tx_);
  return QZ_OK;
}

uint16_t Dispatcher::writeDriverObject(const uint8_t* object) {
  Slot out;
  switch (object[2]) {
    case QZ_OID_DriverOpenReq: {
      const OpenRequest request = parseOpenRequest(object);
      open_.store(false);
      transport_.close();  // an open request while open starts over
      // Cleared only after close() has joined the old connection's threads, so a late removal mark
      // from them cannot spoil the new connection. The ring is emptied so that objects queued for
      // the old connection are not sent on the new one.
      removed_.store(false);
      tx_.clear();
      port_.store(request.port);
      const std::string text = transport_.open(request);
      // Open only when the confirmation says so: a text means a failure.
      open_.store(text.empty());
      makeOpenConf(out, text);
      return answer(out);
    }
    case QZ_OID_DriverCloseReq:
      open_.store(false);
      transport_.close();
      removed_.store(false);
      return QZ_OK;
    case QZ_OID_DriverGetInterfaceInfoReq:
      if (rules_.interfaceInfoNeedsOpen && (!open_.load() || removed_.load())) return QZERR_CHANNEL_OPEN;
      makeInterfaceInfoConf(out, rules_.board, port_.load());
      return answer(out);
    default: {
      uint16_t result = QZ_OK;
      if (transport_.driverObject(object, &result)) return result;
      char text[64];
      std::snprintf(text, sizeof text, "Driver group: unknown object identifier 0x%02x", object[2]);
      makeGeneralError(out, text);
      return answer(out);
    }
  }
}

uint16_t Dispatcher::read(uint8_t* buffer) {
  if (buffer == nullptr) return QZERR_ILLEGALOBJECT;
  // Answers go first, so the "device removed" indication is still delivered before reads begin to
  // return QZERR_CHANNEL_OPEN.
  if (answers_.take(buffer)) return QZ_OK;
  if (removed_.load()) return QZERR_CHANNEL_OPEN;
  return transport_.receive(buffer);
}

}  // namespace qz
