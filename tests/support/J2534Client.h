// A small J2534 application: loads passthru32.so by path, as applications do,
// and resolves the exports by name.
#pragma once

#include <stdexcept>
#include <string>

#include "support/TempDir.h"
#include "j2534.h"
#include "platform/library.h"

namespace testenv {

// Gives tests the library's exports as public function pointers, called directly in the test's own
// process. The constructor either fills every pointer or throws, so callers need no null checks.
// The pointers lead into the library held by lib_, so copies of them should not outlive the
// client.
class J2534Client {
 public:
  explicit J2534Client(const std::string& path = libraryPath("passthru32.so"))
      : lib_(plat::Library::load(path)) {
    // Checked before any lookup, so a failed load is reported with the loader's own reason and not
    // as a missing export.
    if (!lib_.loaded()) throw std::runtime_error("cannot load " + path + ": " + lib_.error());
    resolve(Open, "PassThruOpen");
    resolve(Close, "PassThruClose");
    resolve(Connect, "PassThruConnect");
    resolve(Disconnect, "PassThruDisconnect");
    resolve(ReadMsgs, "PassThruReadMsgs");
    resolve(WriteMsgs, "PassThruWriteMsgs");
    resolve(StartPeriodicMsg, "PassThruStartPeriodicMsg");
    resolve(StopPeriodicMsg, "PassThruStopPeriodicMsg");
    resolve(StartMsgFilter, "PassThruStartMsgFilter");
    resolve(StopMsgFilter, "PassThruStopMsgFilter");
    resolve(SetProgrammingVoltage, "PassThruSetProgrammingVoltage");
    resolve(ReadVersion, "PassThruReadVersion");
    resolve(GetLastError, "PassThruGetLastError");
    resolve(Ioctl, "PassThruIoctl");
    resolve(RegisterServer, "DllRegisterServer");
    resolve(UnregisterServer, "DllUnregisterServer");
  }

  // The last-error text (empties it in the library).
  std::string lastError() {
    // J2534 callers supply 80 characters. The preset text comes back if the call reports success
    // but writes nothing.
    char text[80] = "untouched";
    if (GetLastError(text) != STATUS_NOERROR) return "<GetLastError failed>";
    return text;
  }

  // decltype only reads the signature declared in j2534.h, so naming the function here does not
  // link the test program against the library.
  decltype(&PassThruOpen) Open = nullptr;
  decltype(&PassThruClose) Close = nullptr;
  decltype(&PassThruConnect) Connect = nullptr;
  decltype(&PassThruDisconnect) Disconnect = nullptr;
  decltype(&PassThruReadMsgs) ReadMsgs = nullptr;
  decltype(&PassThruWriteMsgs) WriteMsgs = nullptr;
  decltype(&PassThruStartPeriodicMsg) StartPeriodicMsg = nullptr;
  decltype(&PassThruStopPeriodicMsg) StopPeriodicMsg = nullptr;
  decltype(&PassThruStartMsgFilter) StartMsgFilter = nullptr;
  decltype(&PassThruStopMsgFilter) StopMsgFilter = nullptr;
  decltype(&PassThruSetProgrammingVoltage) SetProgrammingVoltage = nullptr;
  decltype(&PassThruReadVersion) ReadVersion = nullptr;
  decltype(&PassThruGetLastError) GetLastError = nullptr;
  decltype(&PassThruIoctl) Ioctl = nullptr;
  decltype(&DllRegisterServer) RegisterServer = nullptr;
  decltype(&DllUnregisterServer) UnregisterServer = nullptr;

 private:
  template <class Fn>
  void resolve(Fn& fn, const char* name) {
    // Fn is deduced from the member passed in, so the pointer type follows its declaration; the
    // name string is not checked against it.
    fn = lib_.function<Fn>(name);
    if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
  }

  plat::Library lib_;
};

}  // namespace testenv
