// PassThruApi: a J2534 04.04 library loaded by path, its exports resolved by
// name, as every J2534 application does. Shared by the tools, the demo and the
// test suites.
//
// load() never blocks on the box; it throws PassThruLoadError (what() says
// which file and why) when the library cannot be loaded, or, with
// Exports::RequireAll, when one of the fourteen PassThru functions is
// missing. With Exports::AllowMissing a missing function stays nullptr
// (complete() tells). The library stays loaded while the object lives; the
// function pointers are valid only that long.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "j2534.h"
#include "platform/library.h"

namespace tools {

struct PassThruLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A J2534 call that failed: its result code and the library's last-error text.
struct PassThruError : std::runtime_error {
  PassThruError(const std::string& what, int32_t code, std::string text)
      : std::runtime_error(what), code(code), text(std::move(text)) {}
  int32_t code;
  std::string text;
};

class PassThruApi {
 public:
  enum class Exports { RequireAll, AllowMissing };

  static PassThruApi load(const std::string& path, Exports exports = Exports::RequireAll);
  PassThruApi(PassThruApi&&) noexcept = default;
  PassThruApi& operator=(PassThruApi&&) noexcept = default;
  PassThruApi(const PassThruApi&) = delete;
  PassThruApi& operator=(const PassThruApi&) = delete;

  const std::string& path() const { return path_; }
  // All fourteen PassThru functions are there.
  bool complete() const;

  // PassThruGetLastError's text (which empties it in the library); "" when
  // the function is missing or fails.
  std::string lastError() const;
  // "what failed: 0xNN text" for a result code, with the last-error text.
  std::string describe(const char* what, int32_t code) const;
  // Throws PassThruError(describe(what, code)) unless code is STATUS_NOERROR.
  void check(const char* what, int32_t code) const;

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
  // Not among the fourteen; nullptr in libraries without them.
  decltype(&DllRegisterServer) RegisterServer = nullptr;
  decltype(&DllUnregisterServer) UnregisterServer = nullptr;

 private:
  PassThruApi() = default;
  plat::Library lib_;
  std::string path_;
};

// An open device, closed by close() or by the destructor.
class PassThruDevice {
 public:
  // PassThruOpen(name, ...); name nullptr opens the library's default
  // device. Throws PassThruError on failure.
  PassThruDevice(const PassThruApi& api, const char* name);
  ~PassThruDevice();
  PassThruDevice(const PassThruDevice&) = delete;
  PassThruDevice& operator=(const PassThruDevice&) = delete;

  uint32_t id() const { return id_; }
  // PassThruClose's result; the destructor then does nothing.
  int32_t close();

 private:
  const PassThruApi& api_;
  uint32_t id_ = 0;
  bool open_ = false;
};

// A connected channel, disconnected when it goes away.
class PassThruChannel {
 public:
  // PassThruConnect; throws PassThruError on failure.
  PassThruChannel(const PassThruApi& api, uint32_t device, uint32_t protocol, uint32_t flags,
                  uint32_t baudRate);
  ~PassThruChannel();
  PassThruChannel(const PassThruChannel&) = delete;
  PassThruChannel& operator=(const PassThruChannel&) = delete;

  uint32_t id() const { return id_; }
  // SET_CONFIG of one parameter; throws PassThruError on failure.
  void setConfig(uint32_t parameter, uint32_t value) const;

 private:
  const PassThruApi& api_;
  uint32_t id_ = 0;
};

}  // namespace tools
