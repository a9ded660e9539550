/*
 * Takes one library through the stages loaded, event created and registered. open() stops at the
 * first step that fails and leaves stage_ at the last one reached; close() reads stage_ to know
 * what to undo and sets it back to None. A request goes out as a byte array of length, group,
 * identifier and data, and await() reads objects until its answer comes, sleeping on the event
 * while nothing is pending.
 */
#include "QuzarConnection.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Texts.h"
#include "platform/time.h"

namespace checkup {

namespace {

constexpr uint32_t kOpenWaitMs = 1000;
constexpr const char* kFirmware = "CL21";

}  // namespace

std::string QzObject::text(size_t offset, size_t width) const {
  std::string out;
  for (size_t i = offset; i < offset + width && i < length(); ++i) {
    const uint8_t c = bytes[i];
    if (c == 0) break;
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

// After close() stage_ is None and the library is not called again. Otherwise lib_ is still loaded
// here, so setEvent_ can be called.
QuzarConnection::~QuzarConnection() {
  if (stage_ == Stage::Registered) setEvent_(-1);
}

bool QuzarConnection::open(const std::string& usbLibrary, const std::string& serialLibrary,
                           const std::string& interface, bool* ok) {
  const bool usb = interface == "USB";
  const std::string& path = usb ? usbLibrary : serialLibrary;
  // "COM12" gives port 12; a name of three characters or fewer gives port 0 rather than a read
  // past its end.
  const uint8_t port = usb ? 0 : static_cast<uint8_t>(std::atoi(interface.size() > 3 ? interface.c_str() + 3 : ""));

  lib_ = plat::Library::load(path);
  if (!lib_.loaded()) {
    log_.format(text::kCouldNotLoad, path.c_str(), static_cast<unsigned long>(lib_.errorNumber()));
    *ok = false;
    return false;
  }
  stage_ = Stage::Loaded;
  log_.line(text::kQuzarLoaded);
  setEvent_ = lib_.function<QZSETEVENT_FN>("QZSETEVENT");
  write_ = lib_.function<QZWROBJECT_FN>("QZWROBJECT");
  read_ = lib_.function<QZRDOBJECT_FN>("QZRDOBJECT");
  if (!setEvent_ || !write_ || !read_) {
    log_.line(text::kNoFunctions);
    *ok = false;
    return false;
  }
  try {
    event_ = std::make_unique<plat::Event>(plat::Reset::Auto);
  } catch (const std::system_error& e) {
    log_.format(text::kCreateEventFailed, static_cast<unsigned long>(e.code().value()));
    *ok = false;
    return false;
  }
  stage_ = Stage::EventCreated;
  if (setEvent_(static_cast<int>(event_->handle())) != 0) {
    log_.line(text::kEventRegistrationFailed);
    *ok = false;
    return false;
  }
  stage_ = Stage::Registered;
  log_.line(text::kEventRegistered);
  log_.empty();

  // The bytes not listed start as 0, and the firmware name goes in at offset 4 without its
  // terminator.
  uint8_t request[QZ_DRIVER_OPEN_REQ_LEN] = {QZ_DRIVER_OPEN_REQ_LEN, QZ_GID_Driver, QZ_OID_DriverOpenReq, port};
  std::memcpy(request + 4, kFirmware, std::strlen(kFirmware));
  log_.line(text::kDriverOpenRequest);
  (void)write_(request);
  const Answer a = await(QZ_GID_Driver, QZ_OID_DriverOpenConf, kOpenWaitMs);
  if (a.kind == Answer::Timeout) {
    *ok = false;
  } else if (a.kind == Answer::Object && a.object.text(3, QZ_RESULT_TEXT_LEN).empty()) {
    log_.line(text::kDriverOpened);
  } else {
    // Also reached on a read error or when only other objects came; the object is then zeroed, so
    // the line below is empty.
    log_.line(text::kDriverOpenFailed);
    log_.line(a.object.text(3, QZ_RESULT_TEXT_LEN));
    *ok = false;
  }
  log_.empty();
  // True even when the driver did not open: the caller still sends its requests, and only *ok
  // carries the failure.
  return true;
}

void QuzarConnection::close(bool fiveBaud, bool* ok) {
  if (stage_ == Stage::None) return;
  if (stage_ == Stage::Registered) {
    if (fiveBaud) log_.empty();
    const uint8_t request[] = {3, QZ_GID_Driver, QZ_OID_DriverCloseReq};
    if (write_(request) == 0) {
      log_.line(text::kDriverClosed);
    } else {
      log_.line(text::kDriverCloseFailed);
      *ok = false;
    }
  }
  // Must come before unload(), which clears the setEvent_ pointer that unregister() calls.
  unregister();
  unload(ok);
}

void QuzarConnection::unregister() {
  if (stage_ == Stage::Registered) setEvent_(-1);
  event_.reset();
  if (stage_ != Stage::None) stage_ = Stage::Loaded;
}

void QuzarConnection::unload(bool* ok) {
  setEvent_ = nullptr;
  write_ = nullptr;
  read_ = nullptr;
  stage_ = Stage::None;
  if (lib_.unload()) {
    log_.line(text::kQuzarUnloaded);
  } else {
    log_.format(text::kQuzarUnloadFailed, static_cast<unsigned long>(lib_.errorNumber()));
    *ok = false;
  }
}

bool QuzarConnection::readPending(QzObject* object) {
  *object = QzObject{};
  return read_(object->bytes.data()) == QZ_OK && object->length() >= QZ_OBJECT_MIN;
}

bool QuzarConnection::waitEvent(uint32_t timeoutMs) { return event_->wait(timeoutMs); }

QuzarConnection::Answer QuzarConnection::await(uint8_t group, uint8_t id, uint32_t timeoutMs) {
  Answer a;
  const uint32_t start = plat::tickMs();
  bool others = false;
  for (;;) {
    a.object = QzObject{};
    a.result = read_(a.object.bytes.data());
    if (a.result == QZ_OK && a.object.length() >= QZ_OBJECT_MIN && a.object.group() == group &&
        a.object.id() == id) {
      a.kind = Answer::Object;
      return a;
    }
    if (a.result == QZ_OK) {
      others = true;
    } else if (a.result != QZERR_RD_NO_OBJ_AVAILABLE) {
      a.kind = Answer::ReadFailed;
      a.object = QzObject{};
      return a;
    }
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 0x20, 32 ms.
    const uint32_t elapsed = plat::tickMs() - start;
    if (elapsed >= timeoutMs) {
      a.kind = others ? Answer::OnlyOthers : Answer::Timeout;
      a.result = 0;
      a.object = QzObject{};
      return a;
    }
    // After an unrelated object the next read follows at once, as more may be queued. Only an
    // empty queue waits, and just for the time left: 700 ms when 300 of 1000 have passed.
    if (a.result != QZ_OK) event_->wait(timeoutMs - elapsed);
  }
}

}  // namespace checkup
