// The object interface both Quzar libraries export (QZSETEVENT, QZWROBJECT,
// QZRDOBJECT), on top of a Transport that moves the bytes (USB, RS-232).
//
// The Dispatcher serves the driver group itself (open, close, interface
// information, unknown objects), keeps the answer queue and the transmit
// ring, and hands every other object to the transport. A library holds one
// Transport and one Dispatcher for the process (the Dispatcher declared
// after the Transport, so it is destroyed first and closes the connection).
//
// Threads: write() from the client's writing thread (writes are serialised
// by a lock; open and close run inside them), read() from the client's
// reading thread (never blocks), deviceRemoved() from any thread. A removal
// found on a receive thread is only marked there; the client's next write
// runs the close sequence, so the receive thread is always joined before
// anything is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "quzar/AnswerQueue.h"
#include "quzar/ClientEvent.h"
#include "quzar/Object.h"
#include "quzar/SlotRing.h"

namespace qz {

using TxRing = SlotRing<500>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The open sequence (client thread; may block for seconds). Returns the
  // confirmation's text: empty means the connection is open. Whatever it
  // opened is released again when it returns a text.
  virtual std::string open(const OpenRequest& request) = 0;
  // The close sequence (client thread). Idempotent; joins the transport's
  // threads before releasing their handles.
  virtual void close() = 0;
  // Sends queued objects, oldest first, as far as the link accepts them
  // (client thread). What could not be sent stays at the head of the ring.
  // Blocks only within the transport's own bounds.
  virtual void pump(TxRing& ring) = 0;
  // Copies the oldest received object into buffer (>= 256 bytes): QZ_OK or
  // QZERR_RD_NO_OBJ_AVAILABLE. Never blocks.
  virtual uint16_t receive(uint8_t* buffer) = 0;
  // A driver-group object other than open, close and interface information
  // (serial: the port handle). true when served, with *result.
  virtual bool driverObject(const uint8_t* /*object*/, uint16_t* /*result*/) { return false; }
  // A non-driver object the transport answers itself instead of sending it
  // (serial: group 1 comes straight back). true when served, with *result.
  virtual bool localObject(const uint8_t* /*object*/, uint16_t* /*result*/) { return false; }
  // An object entered the answer queue and the client's event was signalled
  // (any thread; for the transport's log). Must not block.
  virtual void answered() {}
};

// Where the two libraries differ.
struct Rules {
  BoardInfo board;
  bool interfaceInfoNeedsOpen = true;  // USB: QZERR_CHANNEL_OPEN when closed
  uint32_t fullRingAttempts = 6;       // pumps tried on a full transmit ring
  uint32_t fullRingPauseMs = 50;       // between those attempts
};

class Dispatcher {
 public:
  Dispatcher(Transport& transport, Rules rules);
  ~Dispatcher();  // closes an open connection
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The exports (see quzar.h for their contracts).
  int32_t setEvent(int fd);
  uint16_t write(const uint8_t* object);
  uint16_t read(uint8_t* buffer);

  // For the transport (any thread).
  const ClientEvent& event() const { return event_; }
  AnswerQueue& answers() { return answers_; }
  // The box is gone: marks it and queues one "device removed" indication;
  // later calls do nothing until a close or open request clears the mark.
  void deviceRemoved();
  bool removed() const { return removed_.load(); }
  bool isOpen() const { return open_.load(); }
  uint8_t lastPort() const { return port_.load(); }

 private:
  uint16_t writeDriverObject(const uint8_t* object);
  uint16_t queueObject(const uint8_t* object);
  uint16_t answer(const Slot& object);

  Transport& transport_;
  const Rules rules_;
  ClientEvent event_;
  AnswerQueue answers_{event_};
  TxRing tx_;  // client's writing thread only
  std::mutex writeMu_;
  std::atomic<bool> open_{false};
  std::atomic<bool> removed_{false};
  std::atomic<uint8_t> port_{0};
};

}  // namespace qz
