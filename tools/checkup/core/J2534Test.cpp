// The J2534 test: load the J2534 library, open the device, read its three
// versions, close, unload.
#include <cstring>

#include "Checkup.h"
#include "Texts.h"
#include "j2534.h"
#include "platform/library.h"

namespace checkup {

namespace {

using OpenFn = decltype(&PassThruOpen);
using CloseFn = decltype(&PassThruClose);
using ReadVersionFn = decltype(&PassThruReadVersion);
using GetLastErrorFn = decltype(&PassThruGetLastError);

constexpr size_t kTextSize = 80;

// A library's text in its 80-character buffer, never read past the buffer.
std::string bufferText(const char (&buf)[kTextSize]) { return std::string(buf, strnlen(buf, kTextSize)); }

}  // namespace

// Works from the outside in: load, look up the functions, open, read the versions, then close and
// unload. A failure clears ok, but what was opened or loaded before it is still released, so the
// final line covers the whole sequence.
Outcome Checkup::j2534Test(const TestInput& in) {
  if (!state_.j2534Installed) return Outcome::NotRun;
  beginTest(in, text::kJ2534Head);
  bool ok = true;
  plat::Library lib = plat::Library::load(state_.j2534Library);
  if (!lib.loaded()) {
    log_.format(text::kCouldNotLoad, state_.j2534Library.c_str(), static_cast<unsigned long>(lib.errorNumber()));
    ok = false;
  } else {
    log_.line(text::kJ2534Loaded);
    auto open = lib.function<OpenFn>("PassThruOpen");
    auto close = lib.function<CloseFn>("PassThruClose");
    auto readVersion = lib.function<ReadVersionFn>("PassThruReadVersion");
    auto getLastError = lib.function<GetLastErrorFn>("PassThruGetLastError");
    // All four functions are looked up before the first call, so a library lacking one is never
    // used half way; it is still unloaded below.
    if (!open || !close || !readVersion || !getLastError) {
      log_.line(text::kNoFunctions);
      ok = false;
    } else {
      const std::string name = interfaceName(in.interfaceIndex);
      uint32_t device = 0;
      // A null name stands for USB, and a serial interface is passed by its name, such as "COM3".
      const int32_t rc = open(name == "USB" ? nullptr : name.c_str(), &device);
      if (rc == STATUS_NOERROR) {
        log_.line(text::kDeviceOpened);
        log_.empty();
        // Zero-filled, so a text the library leaves unwritten is logged as empty.
        char firmware[kTextSize] = {}, dll[kTextSize] = {}, api[kTextSize] = {};
        // A failure here does not skip close(), because the device is open by now.
        if (readVersion(device, firmware, dll, api) == STATUS_NOERROR) {
          log_.format(text::kFirmwareVersion, bufferText(firmware).c_str());
          log_.format(text::kDllVersion, bufferText(dll).c_str());
          log_.format(text::kApiVersion, bufferText(api).c_str());
        } else {
          log_.line(text::kReadVersionFailed);
          ok = false;
        }
        log_.empty();
        if (close(device) == STATUS_NOERROR) {
          log_.line(text::kDeviceClosed);
        } else {
          log_.line(text::kCloseFailed);
          ok = false;
        }
      } else if (rc == ERR_FAILED) {
        char error[kTextSize] = {};
        if (getLastError(error) == STATUS_NOERROR) {
          log_.line(text::kLastError);
          log_.line(bufferText(error));
          log_.empty();
        } else {
          log_.line(text::kGetLastErrorFailed);
        }
        ok = false;
      } else {
        log_.line(text::kOpenFailed);
        ok = false;
      }
    }
    // Reached on each path with a loaded library, whatever failed before. It comes after close(),
    // since the function pointers are invalid once the library is gone.
    if (lib.unload()) {
      log_.line(text::kJ2534Unloaded);
    } else {
      log_.format(text::kJ2534UnloadFailed, static_cast<unsigned long>(lib.errorNumber()));
      ok = false;
    }
  }
  log_.line(ok ? text::kJ2534Success : text::kJ2534Failed);
  log_.empty();
  return ok ? Outcome::Success : Outcome::Failed;
}

}  // namespace checkup
