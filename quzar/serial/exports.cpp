// The three exports of QZN4quo_.so. Nothing escapes them: a failure inside
// becomes the nearest result code.
#include "SerialTransport.h"
#include "quzar.h"

namespace {

// One transport and one dispatcher per process; the dispatcher is declared
// after the transport, so it goes first and closes the connection.
struct Library {
  quzarserial::SerialTransport transport;
  qz::Dispatcher dispatcher{transport, quzarserial::SerialTransport::rules()};
  Library() { transport.attach(dispatcher); }
};

Library& library() {
  static Library lib;
  return lib;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QZSETEVENT(int fd) {
  try {
    return library().dispatcher.setEvent(fd);
  } catch (...) {
    return QZERR_SET_EVENT;
  }
}

extern "C" __attribute__((visibility("default"))) uint16_t QZWROBJECT(const uint8_t* object) {
  try {
    return library().dispatcher.write(object);
  } catch (...) {
    return QZERR_WR_BUFFER_FULL;
  }
}

extern "C" __attribute__((visibility("default"))) uint16_t QZRDOBJECT(uint8_t* buffer) {
  try {
    return library().dispatcher.read(buffer);
  } catch (...) {
    return QZERR_RD_NO_OBJ_AVAILABLE;
  }
}
