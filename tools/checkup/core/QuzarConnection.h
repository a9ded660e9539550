// QuzarConnection: one Quzar library loaded for one test, with its event and
// the connection's open and close sequences, logging every step.
//
// open() loads the library for the interface (USB: the USB library, port 0;
// COMn: the serial library, port n), resolves the three functions, creates
// and registers the event (an eventfd, as the libraries' contract asks) and
// opens the connection with the firmware "CL21". It returns false when the
// test must skip its requests (load, functions, event); *ok is cleared on
// every failure. close() undoes as much as open() did. Nothing here blocks
// longer than the wait it is given; the library's open itself takes seconds.
//
// await() reads objects until one with the wanted group and object
// identifiers arrives, skipping any other (a debug text, a flow status, an
// indication of another request), bounded by the wait. Objects are read into
// a zeroed 256-byte buffer, so bytes beyond an object's length read as 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Log.h"
#include "platform/library.h"
#include "platform/sync.h"
#include "quzar.h"

namespace checkup {

// One object as read: bytes beyond its length are 0.
struct QzObject {
  std::array<uint8_t, QZ_READ_BUFFER_SIZE> bytes{};

  size_t length() const { return bytes[0]; }
  uint8_t group() const { return bytes[1]; }
  uint8_t id() const { return bytes[2]; }
  uint8_t at(size_t i) const { return i < length() ? bytes[i] : 0; }
  // The zero-terminated text of the field [offset, offset + width), cut at
  // the object's end; control characters become '?'.
  std::string text(size_t offset, size_t width) const;
};

class QuzarConnection {
 public:
  struct Answer {
    enum Kind {
      Object,      // the wanted object arrived
      ReadFailed,  // QZRDOBJECT returned an error (result)
      Timeout,     // nothing arrived within the wait
      OnlyOthers,  // only objects of other identifiers arrived
    } kind = Timeout;
    uint16_t result = 0;
    QzObject object;
  };

  explicit QuzarConnection(const Log& log) : log_(log) {}
  ~QuzarConnection();  // unregisters and unloads when close() was not called
  QuzarConnection(const QuzarConnection&) = delete;
  QuzarConnection& operator=(const QuzarConnection&) = delete;

  bool open(const std::string& usbLibrary, const std::string& serialLibrary, const std::string& interface,
            bool* ok);
  // fiveBaud: the five-baud test logs an empty line first.
  void close(bool fiveBaud, bool* ok);

  uint16_t write(const uint8_t* object) const { return write_(object); }
  Answer await(uint8_t group, uint8_t id, uint32_t timeoutMs);
  // Reads one pending object; false when none is there (or the read failed).
  bool readPending(QzObject* object);
  // Waits for the event; false after timeoutMs.
  bool waitEvent(uint32_t timeoutMs);

 private:
  enum class Stage { None, Loaded, EventCreated, Registered };
  void unregister();
  void unload(bool* ok);

  const Log& log_;
  Stage stage_ = Stage::None;
  plat::Library lib_;
  std::unique_ptr<plat::Event> event_;
  QZSETEVENT_FN setEvent_ = nullptr;
  QZWROBJECT_FN write_ = nullptr;
  QZRDOBJECT_FN read_ = nullptr;
};

}  // namespace checkup
