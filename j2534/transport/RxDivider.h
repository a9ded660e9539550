// CRxDivider: the receive thread of a device (ThreadRxDivider). It parses
// frames and routes them: handle 0 to the device (answer ring), any other
// handle to the channel with that hardware handle, trying the replacement
// handle (6 for 5, 12 for 11, 28 for 31) once when no channel has the first.
// It parses on while the link or the parser holds input and waits only when
// the parser is starved, so a burst of frames costs no wait and no signal
// per frame. It waits on the link's input handle when the link has one (the
// socket itself: no link thread between the box and this one), else on the
// link's data event.
//
// Lifetime: the thread keeps what it needs in a shared state. Every turn (up
// to kFramesPerTurn frames) that touches the link or the router runs under
// the state's lock, checking the stop flag before each frame; stop() sets the
// flag, signals the exit event and then marks
// the state stopped under that lock. Once stop() has taken the lock, even if
// the thread then fails to end in time, the thread never touches the link,
// the router or the initiated event again and may be abandoned safely. If a
// turn does not end within the time-out (a router call that blocks), stop()
// returns false and the thread leaves after that turn without starting
// another. Do not call stop() while holding a lock that the router takes.
#pragma once

#include <cstdint>
#include <memory>

#include "j2534.h"
#include "platform/sync.h"
#include "platform/thread.h"

class CCommInterface;

// Who receives routed records. Called on the receive thread.
struct IRxRouter {
  virtual ~IRxRouter() = default;
  virtual void deviceAnswer(const PASSTHRU_MSG& rec) = 0;  // handle 0
  // handle != 0: deliver to the channel with this hardware handle: a vehicle
  // message (type 0x05) as a receive entry (u32 secondTimestampUs + record)
  // into the channel ring, then signal the channel's receive event; any other
  // type into the channel mailbox. The type is passed on its own because a
  // vehicle message's TxFlags holds its status byte. False when no channel has
  // this handle (the divider then tries the replacement handle once).
  virtual bool channelRecord(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec,
                             uint32_t secondTimestampUs) = 0;
  // The link says its box is gone (called once).
  virtual void linkLost() {}
};

// The divider's view of a link: CCommInterface in the product, a fake in tests.
class IRxLink {
 public:
  virtual ~IRxLink() = default;
  virtual uint32_t read(uint8_t* dst, uint32_t n) = 0;  // never blocks long; 0 when none
  virtual uint32_t event() = 0;                         // data event handle, 0 when none
  // A level handle, set while read() has input or the link has ended; 0
  // when the link has none (event() is then used).
  virtual uint32_t inputHandle() { return 0; }
  virtual bool blockMode() const = 0;
  // True once the link knows its box is gone (a closed connection, a
  // removed device); false while it cannot tell.
  virtual bool lost() { return false; }
};

class CRxDivider {
 public:
  // How long each wait for data lasts before the stop flag is looked at again.
  static constexpr uint32_t kWaitMs = 400;
  // Frames parsed under one hold of the state's lock before it is let go
  // (and taken again at once when more input waits).
  static constexpr uint32_t kFramesPerTurn = 256;

  CRxDivider(CCommInterface& link, IRxRouter& router);
  // For tests and other links: the divider shares ownership of the link view.
  CRxDivider(std::shared_ptr<IRxLink> link, IRxRouter& router);
  ~CRxDivider();  // stop(kDefaultStopMs)
  CRxDivider(const CRxDivider&) = delete;
  CRxDivider& operator=(const CRxDivider&) = delete;

  static constexpr uint32_t kDefaultStopMs = 1000;

  // Starts the thread; the thread asks the link once for its event, traces
  // its start and signals `initiated` (which must outlive stop()). Throws
  // std::system_error if the thread cannot be created; a second start while
  // running does nothing.
  void start(plat::Event& initiated);
  // Sets the stop flag, raises the thread's priority, signals the exit event
  // and waits up to timeoutMs for the thread to end. True when it ended (or
  // never ran); false on time-out: the thread is then abandoned (see above).
  bool stop(uint32_t timeoutMs);
  bool running() const;

  // The replacement hardware handle tried when no channel has `handle`, 0 when none.
  static uint8_t replacementHandle(uint8_t handle);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state, plat::Event& exitEvent);

  std::shared_ptr<IRxLink> link_;
  IRxRouter* router_;
  std::shared_ptr<State> state_;
  plat::Thread thread_;
};
