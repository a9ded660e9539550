/*
 * Loads a J2534 library by path, binds its exports to function pointers and turns its status codes
 * into exceptions or text. The device and channel classes hold what Open and Connect return and
 * give it back in their destructors, so a handle lives as long as its object. Failures pass
 * through check(), which asks the library for its own error text.
 */
#include "tools/PassThruApi.h"

#include <cstdio>

namespace tools {

namespace {

template <class Fn>
void resolve(const plat::Library& lib, Fn& fn, const char* name, PassThruApi::Exports exports,
             const std::string& path) {
  // Unless all exports are required, a missing one stays null, and callers have to test the
  // pointer or complete() before using it.
  fn = lib.function<Fn>(name);
  if (fn == nullptr && exports == PassThruApi::Exports::RequireAll) {
    throw PassThruLoadError(path + " lacks the J2534 export " + name);
  }
}

}  // namespace

PassThruApi PassThruApi::load(const std::string& path, Exports exports) {
  PassThruApi api;
  api.path_ = path;
  api.lib_ = plat::Library::load(path);
  if (!api.lib_.loaded()) throw PassThruLoadError("cannot load " + path + ": " + api.lib_.error());
  const plat::Library& lib = api.lib_;
  resolve(lib, api.Open, "PassThruOpen", exports, path);
  resolve(lib, api.Close, "PassThruClose", exports, path);
  resolve(lib, api.Connect, "PassThruConnect", exports, path);
  resolve(lib, api.Disconnect, "PassThruDisconnect", exports, path);
  resolve(lib, api.ReadMsgs, "PassThruReadMsgs", exports, path);
  resolve(lib, api.WriteMsgs, "PassThruWriteMsgs", exports, path);
  resolve(lib, api.StartPeriodicMsg, "PassThruStartPeriodicMsg", exports, path);
  resolve(lib, api.StopPeriodicMsg, "PassThruStopPeriodicMsg", exports, path);
  resolve(lib, api.StartMsgFilter, "PassThruStartMsgFilter", exports, path);
  resolve(lib, api.StopMsgFilter, "PassThruStopMsgFilter", exports, path);
  resolve(lib, api.SetProgrammingVoltage, "PassThruSetProgrammingVoltage", exports, path);
  resolve(lib, api.ReadVersion, "PassThruReadVersion", exports, path);
  resolve(lib, api.GetLastError, "PassThruGetLastError", exports, path);
  resolve(lib, api.Ioctl, "PassThruIoctl", exports, path);
  // Looked up without resolve(), so a library that lacks the registration entry points still loads
  // under RequireAll.
  api.RegisterServer = lib.function<decltype(&DllRegisterServer)>("DllRegisterServer");
  api.UnregisterServer = lib.function<decltype(&DllUnregisterServer)>("DllUnregisterServer");
  return api;
}

bool PassThruApi::complete() const {
  return Open && Close && Connect && Disconnect && ReadMsgs && WriteMsgs && StartPeriodicMsg &&
         StopPeriodicMsg && StartMsgFilter && StopMsgFilter && SetProgrammingVoltage &&
         ReadVersion && GetLastError && Ioctl;
}

std::string PassThruApi::lastError() const {
  if (GetLastError == nullptr) return {};
  char text[80] = "";
  if (GetLastError(text) != STATUS_NOERROR) return {};
  // Ends the text inside the buffer even if the library filled all 80 bytes, so at most 79
  // characters are returned.
  text[sizeof text - 1] = '\0';
  return text;
}

std::string PassThruApi::describe(const char* what, int32_t code) const {
  char line[200];
  std::snprintf(line, sizeof line, "%s failed: 0x%02X %s", what, static_cast<unsigned>(code),
                lastError().c_str());
  return line;
}

void PassThruApi::check(const char* what, int32_t code) const {
  if (code == STATUS_NOERROR) return;
  // Fetched once and handed to the exception as well, because the formatted line is cut at 199
  // characters.
  const std::string text = lastError();
  char line[200];
  std::snprintf(line, sizeof line, "%s failed: 0x%02X %s", what, static_cast<unsigned>(code),
                text.c_str());
  throw PassThruError(line, code, text);
}

PassThruDevice::PassThruDevice(const PassThruApi& api, const char* name) : api_(api) {
  if (api_.Open == nullptr) throw PassThruError("PassThruOpen missing", ERR_FAILED, {});
  // If check() throws, open_ is still false and the destructor does not run, so Close is not
  // called for a device that never opened.
  api_.check("PassThruOpen", api_.Open(name, &id_));
  open_ = true;
}

PassThruDevice::~PassThruDevice() {
  if (open_) api_.Close(id_);
}

int32_t PassThruDevice::close() {
  if (!open_) return STATUS_NOERROR;
  // Cleared before the call, so the destructor does not close the same id again, even when Close
  // reports an error.
  open_ = false;
  return api_.Close(id_);
}

PassThruChannel::PassThruChannel(const PassThruApi& api, uint32_t device, uint32_t protocol,
                                 uint32_t flags, uint32_t baudRate)
    : api_(api) {
  // A failed Connect throws out of the constructor; the destructor, which disconnects without a
  // test, therefore runs only with an id from a successful Connect.
  api_.check("PassThruConnect", api_.Connect(device, protocol, flags, baudRate, &id_));
}

PassThruChannel::~PassThruChannel() { api_.Disconnect(id_); }

void PassThruChannel::setConfig(uint32_t parameter, uint32_t value) const {
  SCONFIG config{parameter, value};
  SCONFIG_LIST list{1, &config};
  api_.check("SET_CONFIG", api_.Ioctl(id_, SET_CONFIG, &list, nullptr));
}

}  // namespace tools
