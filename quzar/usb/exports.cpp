// The three exports of QZ2kkv1u.so. Nothing escapes them, not even
// std::bad_alloc.
#include <exception>
#include <string>

#include "UsbTransport.h"
#include "platform/library.h"
#include "quzar.h"

namespace {

// Declared early because Library's first member is initialised with it.
std::string ownFolder();

// Transport first: the dispatcher is destroyed before it and closes the
// connection (at dlclose or process exit).
struct Library {
  qzusb::UsbTransport transport{ownFolder()};
  qz::Dispatcher core{transport, rules()};
  // The transport is built before the dispatcher exists, so it gets its pointer here, before an
  // export can use either.
  Library() { transport.attach(&core); }
  static qz::Rules rules() {
    qz::Rules r;
    r.board = {2, "0021", "KV1U", "USB KV 1"};
    r.interfaceInfoNeedsOpen = true;
    r.fullRingAttempts = 6;
    r.fullRingPauseMs = 50;
    return r;
  }
};

std::string ownFolder() {
  // The address of a function in this library makes modulePath name the library's own file, not
  // the host program's.
  const std::string path = plat::modulePath(reinterpret_cast<const void*>(&ownFolder));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Library& library() {
  // Built by the first export called. Other threads wait meanwhile, and a constructor that throws
  // is tried again at the next call.
  static Library instance;
  return instance;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t QZSETEVENT(int fd) {
  try {
    return library().core.setEvent(fd);
  } catch (...) {
    return QZERR_SET_EVENT;
  }
}

__attribute__((visibility("default"))) uint16_t QZWROBJECT(const uint8_t* object) {
  try {
    Library& l = library();
    // Logged before the write, so the log shows the object even when the dispatcher refuses it.
    if (object != nullptr) l.transport.logWritten(object);
    return l.core.write(object);
  } catch (...) {
    return QZERR_WR_BUFFER_FULL;
  }
}

__attribute__((visibility("default"))) uint16_t QZRDOBJECT(uint8_t* buffer) {
  try {
    Library& l = library();
    const uint16_t result = l.core.read(buffer);
    l.transport.logRead(result, buffer);
    return result;
  } catch (...) {
    return QZERR_RD_NO_OBJ_AVAILABLE;
  }
}

}  // extern "C"
