// The Quzar test: open a connection, read the interface and the device
// information, close.
#include "Checkup.h"
#include "QuzarConnection.h"
#include "Texts.h"

namespace checkup {

namespace {
constexpr uint32_t kAnswerWaitMs = 1000;
}  // namespace

Outcome Checkup::quzarTest(const TestInput& in) {
  // Returns before beginTest(), so a missing installation adds nothing to the log from here.
  if (!state_.quzarInstalled) return Outcome::NotRun;
  beginTest(in, text::kQuzarHead);
  bool ok = true;
  {
    QuzarConnection qz(log_);
    if (qz.open(state_.usbLibrary, state_.serialLibrary, interfaceName(in.interfaceIndex), &ok)) {
      // The first byte is the length and counts itself: 3 for a request without data.
      const uint8_t interfaceReq[] = {3, QZ_GID_Driver, QZ_OID_DriverGetInterfaceInfoReq};
      (void)qz.write(interfaceReq);
      auto a = qz.await(QZ_GID_Driver, QZ_OID_DriverGetInterfaceInfoConf, kAnswerWaitMs);
      if (a.kind == QuzarConnection::Answer::Timeout) {
        // A timeout clears ok without a line of its own; the other failures log one.
        ok = false;
      } else if (a.kind != QuzarConnection::Answer::Object) {
        log_.line(text::kInterfaceInfoFailed);
        ok = false;
      } else {
        const QzObject& o = a.object;
        log_.line(text::kInterfaceInfo);
        log_.format(text::kInterfaceType, static_cast<unsigned>(o.at(3)));
        log_.format(text::kPortNumber, static_cast<unsigned>(o.at(8)));
        // The text fields lie end to end: 9 bytes at 9, 9 at 18, then 41 at 27.
        log_.format(text::kBoardCode, o.text(9, 9).c_str());
        log_.format(text::kShortBoardName, o.text(18, 9).c_str());
        log_.format(text::kLongBoardName, o.text(27, 41).c_str());
      }
      log_.empty();

      const uint8_t deviceReq[] = {3, QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq};
      (void)qz.write(deviceReq);
      // Asked for even when the interface request failed, so one run reports on both.
      a = qz.await(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf, kAnswerWaitMs);
      if (a.kind == QuzarConnection::Answer::Timeout) {
        ok = false;
      } else if (a.kind != QuzarConnection::Answer::Object) {
        log_.line(text::kDeviceInfoFailed);
        ok = false;
      } else {
        const QzObject& o = a.object;
        log_.line(text::kDeviceInfo);
        log_.format(text::kFirmwareCode, o.text(3, 9).c_str());
        log_.format(text::kShortFirmwareName, o.text(12, 9).c_str());
        log_.format(text::kVersionCode, o.text(21, 6).c_str());
        // The width is larger than what is left after offset 27; text() still stops at the
        // object's end.
        log_.format(text::kLongFirmwareName, o.text(27, QZ_READ_BUFFER_SIZE).c_str());
      }
      log_.empty();
    }
    // Runs even when open() returned false, since the library may be loaded by then. It can clear
    // ok, so the result line has to come after it.
    qz.close(false, &ok);
  }
  log_.line(ok ? text::kQuzarSuccess : text::kQuzarFailed);
  log_.empty();
  return ok ? Outcome::Success : Outcome::Failed;
}

}  // namespace checkup
