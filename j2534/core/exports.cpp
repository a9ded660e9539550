// The exported J2534 functions. Each one is a thin shell around the work of
// the device or channel: argument checks in a fixed order, identifier
// lookups, error mapping into the return code and the last-error text, and
// the trace of arguments and result. Nothing ever escapes an export.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "ChannelList.h"
#include "DbgData.h"
#include "Device.h"
#include "ErrorException.h"
#include "Names.h"
#include "PassThruApp.h"
#include "j2534.h"
#include "platform/time.h"
#include "platform/version.h"

namespace {

// Appears only in the trace, at open and at connect; PassThruReadVersion takes its DLL text from
// plat::fileVersion() instead.
constexpr const char* kTraceDllVersion = "02.08";
constexpr const char* kApiVersion = "04.04";
// Milliseconds that PassThruClose waits after a device is deleted; a call with an unknown device
// ID throws before the wait.
constexpr uint32_t kCloseSettleMs = 3000;
// Size of each of the three PassThruReadVersion texts with its terminator, so at most 79
// characters are written.
constexpr size_t kVersionBuffer = 80;

CPassThruApp& app() { return CPassThruApp::instance(); }
CDbgData& dbg() { return app().dbg(); }

// Step 11: the trace lines and the last-error text of a failure.
uint32_t report(const CErrorException& e) {
  // An untraced exception still goes through the rest: its user text is set and its code returned.
  if (e.traced()) {
    jtrace("%s(%d): error: %X: %s\n", e.file(), e.line(), e.code(), e.traceText().c_str());
    if (!e.userText().empty()) jtrace("GetLastError() --> %s\n", e.userText().c_str());
  }
  app().error().set(e.userText());
  return e.code();
}

// Runs the work of an export and maps every failure to a code (steps 9-11).
template <class Work>
uint32_t guarded(Work&& work) {
  // CErrorException has no base class, so the std::exception handler would not catch it. bad_alloc
  // does derive from std::exception and must stand before it to keep its own text.
  try {
    work();
    // Reached only when the work returned normally. Whatever a tolerated failure inside the work
    // has put there through report() is wiped here as well.
    app().error().clear();
    return STATUS_NOERROR;
  } catch (const CErrorException& e) {
    return report(e);
  } catch (const std::bad_alloc&) {
    // Building these texts may itself run out of memory. The exception then leaves this handler
    // and ends in boundary(), which needs no memory for its answer.
    return report(CErrorException(ERR_FAILED, "no memory available", "out of memory", __FILE__,
                                  __LINE__));
  } catch (const std::exception& e) {
    return report(CErrorException(ERR_FAILED, "internal error", e.what(), __FILE__, __LINE__));
  } catch (...) {
    return report(CErrorException(ERR_FAILED, "internal error", "unknown exception", __FILE__,
                                  __LINE__));
  }
}

// The outermost guard of every export: even the error mapping may run out of
// memory, and nothing may cross the C boundary.
template <class Body>
J2534_RESULT boundary(Body&& body) noexcept {
  // noexcept would end the process if an exception got out, so the catch-all has to enclose the
  // complete body, including the trace lines that run after guarded().
  try {
    return static_cast<J2534_RESULT>(body());
  } catch (...) {
    return static_cast<J2534_RESULT>(ERR_FAILED);
  }
}

// The user text stays empty and the name of the pointer goes to the trace only. As the function
// does not return, callers can use the pointer on the next line.
[[noreturn]] void nullParameter(const char* traceText) {
  J2534_THROW(ERR_NULL_PARAMETER, "", traceText);
}

// Pads to eight digits: 0x1A becomes "0x0000001A", ten characters and a terminator, which fit the
// 16 bytes.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A channel as the argument lines show it.
std::string channelText(uint32_t channelId) {
  // PassThruConnect remembers a channel under its 16-bit number alone, so the device half is
  // masked off before the text is looked up: 0x00010003 is looked up as 3.
  return dbg().symbolic() ? dbg().idText(channelId & 0xFFFFu) : hex(channelId);
}

// Steps 3 to 5 and 13 of one export call on a device or channel.
class Lookup {
 public:
  // Shared ownership keeps the device object alive for the length of the call, even if it is
  // removed from the list meanwhile. It stays null after a failed lookup, and the exports test
  // that to choose their result line.
  std::shared_ptr<CDevice> device;

  // Step 3 for device-level exports.
  CDevice& byDeviceId(uint32_t deviceId) {
    device = app().devices().find(deviceId);
    if (!device) J2534_THROW(ERR_INVALID_DEVICE_ID, "", "invalid device ID passed");
    return *device;
  }
  // Step 3 for channel-level exports.
  CDevice& byChannelId(uint32_t channelId) {
    // An unknown device is reported as an invalid channel here, because a channel ID is what the
    // caller passed.
    device = app().devices().find(J2534_DEVICE_OF(channelId));
    if (!device) J2534_THROW(ERR_INVALID_CHANNEL_ID, "", "invalid channel ID passed");
    return *device;
  }
  // Step 5.
  void requireConnected() const {
    // Needs a successful byDeviceId or byChannelId before it, as the pointer is used without a
    // test.
    if (device->notConnected()) {
      J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "", "Device not connected");
    }
  }
  // Step 7.
  CChannel& channel(uint32_t channelId) const {
    // Also needs the device to be set. An unknown channel number gives the same code as an unknown
    // device; only the trace text tells the two apart.
    CChannel* found = device->channels().find(J2534_CHANNEL_OF(channelId));
    if (found == nullptr) J2534_THROW(ERR_INVALID_CHANNEL_ID, "", "ERR_INVALID_CHANNEL_ID");
    return *found;
  }
  // Step 13.
  uint32_t finish(uint32_t result) const {
    // Works on the mapped code, so it does not matter whether requireConnected() or a step deep
    // inside the work raised it. The device is null when the lookup failed, hence the second test.
    if (result == ERR_DEVICE_NOT_CONNECTED && device) device->markNotConnected();
    return result;
  }
};

bool isPlaceholder(uint32_t channelId) {
  // Compares the channel half only, so the number counts as the placeholder on every device.
  return J2534_CHANNEL_OF(channelId) == J2534_PLACEHOLDER_CHANNEL;
}

// Step 4: the fixed answer for the placeholder channel of J1699 mode.
[[noreturn]] void placeholderAnswer(uint32_t code, const std::string& userText = "") {
  // Throws even for STATUS_NOERROR: the exception is the way out of the work, past the remaining
  // checks. report() then returns code 0, and the last-error text is set to userText instead of
  // being cleared by guarded().
  J2534_THROW(code, userText, "Excepiton for invalid channel ID");
}

// Copies the digits of the version text, writing "," and "." as ".".
void dllVersionDigits(char* out) {
  const char* text = plat::fileVersion();
  size_t n = 0;
  // The test n + 1 < kVersionBuffer keeps one byte for the terminator; a longer text is cut.
  for (const char* p = text; *p != '\0' && n + 1 < kVersionBuffer; ++p) {
    if (*p >= '0' && *p <= '9') {
      out[n++] = *p;
    } else if (*p == ',' || *p == '.') {
      out[n++] = '.';
    }
  }
  out[n] = '\0';
}

// Cuts the text to size - 1 characters and terminates it. With size 80, a text of 100 characters
// is cut to 79. size must be at least 1, since size - 1 would wrap for 0.
void copyText(char* out, const std::string& text, size_t size) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Connect flags each protocol accepts (checked only when Flags is not 0).
bool connectFlagsValid(uint32_t protocolId, uint32_t flags) {
  if (flags == 0) return true;
  switch (protocolId) {
    case ISO9141:
    case ISO14230:
      return (flags & 0x3001200u) != 0;
    case CAN:
    case CAN_PS:
      return (flags & 0xDFF0900u) != 0;
    case ISO15765:
    case ISO15765_PS:
      // Bits 16 to 23 are masked out and never cause a refusal; any other bit outside 0xE000980
      // does. 0x00010100 leaves 0x100, which is allowed, while 0x200 is refused.
      return ((flags & 0xFF00FFFFu) & ~0xE000980u) == 0;
    case SW_ISO15765_PS:
      // Looks at the lower 16 bits only: 0x10000 passes, 0x200 is refused.
      return ((flags & 0xFFFFu) & ~0x980u) == 0;
    default:
      // An ID not listed above passes with any flags, so that its refusal comes from the channel
      // list's create() and not as ERR_INVALID_FLAGS.
      return true;
  }
}

// Used by both paths of PassThruConnect, so the argument line looks the same in J1699 mode. The
// cast makes the baud rate match "%lu" whatever type uint32_t is.
void traceConnectArguments(uint32_t deviceId, uint32_t protocolId, uint32_t flags, uint32_t baud) {
  std::string protocol = dbg().symbolic() ? names::protocolName(protocolId) : hex(protocolId);
  jtrace("PassThruConnect : DeviceID = 0x%08X, ProtocolID = %s, Flags = 0x%08X, BaudRate = %lu\n",
         deviceId, protocol.c_str(), flags, static_cast<unsigned long>(baud));
}

void traceResult(const char* exportName, uint32_t result) {
  jtrace("%s : return = %s\n", exportName, dbg().codeText(result).c_str());
}

// The result line of the exports that print the code with "%lu" in values mode.
void traceResultLu(const char* exportName, uint32_t result) {
  // Symbolic mode shares the line format of traceResult(); otherwise the number is printed in
  // decimal without going through codeText().
  if (dbg().symbolic()) {
    traceResult(exportName, result);
  } else {
    jtrace("%s : return = %lu\n", exportName, static_cast<unsigned long>(result));
  }
}

// The IOCTLs that PassThruIoctl answers with success on the placeholder without doing anything.
// Others go on: device-level ones still run, and channel-level ones go to the channel lookup.
bool placeholderOkIoctl(uint32_t ioctlId) {
  switch (ioctlId) {
    case SET_CONFIG:
    case CLEAR_TX_BUFFER:
    case CLEAR_RX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
      return true;
    default:
      return false;
  }
}

// Relies on PassThruIoctl having tested the pointers by the needsInput and needsOutput marks of
// the IOCTL; the casts below do no test of their own. An IOCTL added here needs matching marks in
// that table.
void deviceIoctl(CDevice& device, uint32_t ioctlId, void* pInput, void* pOutput) {
  switch (ioctlId) {
    case READ_VBATT:
      *static_cast<uint32_t*>(pOutput) = device.readVbatt();
      break;
    case READ_PROG_VOLTAGE:
      *static_cast<uint32_t*>(pOutput) = device.readProgVoltage();
      break;
    case READ_VBATT_PIN_1:
      *static_cast<uint32_t*>(pOutput) = device.readVbattPin1();
      break;
    case SELFTEST:
      // The input is read as one 32-bit value before the call; the device writes its answer
      // straight into the caller's buffer.
      device.selftest(*static_cast<const uint32_t*>(pInput), static_cast<uint8_t*>(pOutput));
      break;
    case GET_HARDWARE_INFO:
      device.hardwareInfo(*static_cast<const uint32_t*>(pInput), static_cast<char*>(pOutput));
      break;
    case GET_TRACE_INFO:
      device.traceInfo(static_cast<char*>(pOutput));
      break;
    default:
      // Reached by an ID that the table assigns to the device but that has no case here.
      J2534_THROW(ERR_INVALID_IOCTL_ID, "", "ERR_INVALID_IOCTL_ID");
  }
}

// The operations of a channel object follow the checks of every
// channel-level export; the channel layer provides them.
[[noreturn]] void channelOperation(CChannel&) {
  J2534_THROW(ERR_NOT_SUPPORTED, "", "channel operation not available");
}

}  // namespace

// ---------------------------------------------------------------------------
// Device-level exports

extern "C" J2534_RESULT PassThruOpen(const void* pName, uint32_t* pDeviceID) {
  // Creates a device in the list, brings it up step by step and hands out its ID. If a step fails,
  // the device is deleted again and the caller gets the error of that step, not one from the
  // cleanup.
  return boundary([&]() -> uint32_t {
    // Comes before the first tracing() test, so that the lines of this very call already go by the
    // current settings.
    dbg().readSettings();
    if (dbg().tracing()) {
      jtrace("PassThruOpen\n");
      jtrace("DLL Version: %s\n", kTraceDllVersion);
      jtrace("DLL Build: %s %s\n", __DATE__, __TIME__);
    }
    // Runs whether or not tracing is on, and outside guarded(): an exception here would be
    // answered by boundary() with ERR_FAILED and no last-error text.
    dbg().writeBanner();
    CCallGuard call(app().callInProgress());

    // Declared outside the work because remember() needs it after guarded() has returned.
    uint32_t deviceId = 0;
    uint32_t result = guarded([&] {
      // Stands before the inner try: when creation itself fails there is no device to delete.
      std::shared_ptr<CDevice> device = app().devices().createDevice();
      deviceId = device->id();
      try {
        device->retrieveRegPath(static_cast<const char*>(pName));
        device->initialise();
        // The mode is copied from the device to the device list because PassThruConnect asks for
        // it there, before it looks up any device.
        app().devices().setJ1699(device->j1699());
        device->isDeviceConnected(CDevice::kOpenTries);
        device->softReset();
        device->initSerialBlocksize();
        device->readHardwareInfo();
        if (dbg().tracing()) {
          // Only informs the trace: a box that does not tell its version
          // still opens, whatever the debug level.
          try {
            jtrace("-->FirmwareVersion : %s\n", device->firmwareVersion().c_str());
          } catch (const CErrorException& e) {
            jtrace("%s(%d): error: %X: %s\n", e.file(), e.line(), e.code(), e.traceText().c_str());
          }
        }
        // Tested only after the box has been brought up, so a box that cannot be opened is
        // reported ahead of a null pointer. A null pointer still deletes the device again.
        if (pDeviceID == nullptr) nullParameter("ERR_NULL_PARAMETER pDeviceID");
        *pDeviceID = deviceId;
      } catch (...) {
        // Gives up this call's reference first, so that it does not keep the object alive beyond
        // deleteDevice().
        device.reset();
        try {
          // A CErrorException from the deletion is swallowed, as it would otherwise replace the
          // error that made the open fail.
          app().devices().deleteDevice(deviceId);
        } catch (const CErrorException&) {
        }
        // The inner handler is finished by now, so this passes on the exception that the outer
        // catch is handling.
        throw;
      }
    });

    // Only a device that stays open gets a trace name; 0 stands where PassThruConnect passes the
    // protocol ID.
    if (result == STATUS_NOERROR && dbg().symbolic()) dbg().remember(deviceId, 0);
    if (dbg().tracing()) {
      if (pDeviceID != nullptr) {
        jtrace("PassThruOpen : return = %s, *pDeviceID = 0x%08X\n", dbg().codeText(result).c_str(),
               *pDeviceID);
      } else {
        jtrace("PassThruOpen : return = %s, *pDeviceID = NULL\n", dbg().codeText(result).c_str());
      }
    }
    return result;
  });
}

// Does not ask whether the box is connected, so a lost one can be closed too. There is no finish()
// at the end, because after success no device is left to mark.
extern "C" J2534_RESULT PassThruClose(uint32_t DeviceID) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    uint32_t result = guarded([&] {
      Lookup lookup;
      CDevice& device = lookup.byDeviceId(DeviceID);
      try {
        device.softReset();
      } catch (const CErrorException& e) {
        // The returned code is dropped and the close goes on. If the rest succeeds, guarded()
        // clears the text set here, so the failure is seen only in the trace.
        report(e);  // a box that does not reset is still closed
      }
      // Releases the call's own reference before the list deletes the device. The reference named
      // device must not be used from here on.
      lookup.device.reset();
      app().devices().deleteDevice(DeviceID);
      // The caller is blocked for these three seconds, and the call guard is still alive during
      // them.
      plat::pause(kCloseSettleMs);
    });
    // Written without asking tracing(), and only on failure.
    if (result != STATUS_NOERROR) jtrace("PassThruClose : returned 0x%08X\n", result);
    return result;
  });
}

extern "C" J2534_RESULT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                      uint32_t Voltage) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    // Returns before guarded(), so neither a trace line is written nor the last-error text
    // touched.
    if (app().error().notReady()) return ERR_FAILED;
    // Lives outside the work, since the result line and finish() need the device after guarded()
    // has returned.
    Lookup lookup;
    uint32_t result = guarded([&] {
      // An unknown ID is refused before a lost connection is looked at, and both before the
      // arguments are traced. A refused call therefore leaves no argument lines.
      CDevice& device = lookup.byDeviceId(DeviceID);
      lookup.requireConnected();
      if (dbg().tracing()) {
        jtrace("PassThruSetProgrammingVoltage : PinNumber = %lu\n",
               static_cast<unsigned long>(PinNumber));
        if (dbg().symbolic()) {
          jtrace("PassThruSetProgrammingVoltage : Voltage = %s\n",
                 names::voltageName(Voltage).c_str());
        } else {
          jtrace("PassThruSetProgrammingVoltage : Voltage = %lu\n",
                 static_cast<unsigned long>(Voltage));
        }
      }
      device.programmingVoltage(PinNumber, Voltage);
    });
    if (dbg().tracing()) {
      // A null device here means that byDeviceId() threw.
      if (lookup.device) {
        traceResultLu("PassThruSetProgrammingVoltage", result);
      } else {
        jtrace("PassThruSetProgrammingVoltage : invalid device ID\n");
      }
    }
    return lookup.finish(result);
  });
}

// Fills three caller buffers, each of which must hold kVersionBuffer bytes.
extern "C" J2534_RESULT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion,
                                            char* pDllVersion, char* pApiVersion) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    if (app().error().notReady()) return ERR_FAILED;
    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byDeviceId(DeviceID);
      lookup.requireConnected();
      if (dbg().tracing()) jtrace("PassThruReadVersion\n");
      // All three pointers are tested before the first write, so a null one leaves the other
      // buffers untouched.
      if (pFirmwareVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pFirmwareVersion");
      if (pDllVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pDllVersion");
      if (pApiVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pApiVersion");
      // These two texts need no answer from the box and are already in place if the firmware query
      // below fails.
      dllVersionDigits(pDllVersion);
      copyText(pApiVersion, kApiVersion, kVersionBuffer);
      try {
        // On ERR_FAILED the version of the firmware file is tried instead. Other codes are thrown
        // on; ERR_DEVICE_NOT_CONNECTED has to get out so that finish() can mark the device.
        copyText(pFirmwareVersion, device.firmwareVersion(), kVersionBuffer);
      } catch (const CErrorException& e) {
        // A box that does not answer: report the version of its firmware file.
        if (e.code() != ERR_FAILED || !device.firmwareFileVersion(pFirmwareVersion)) throw;
        // Leaves the failed query in the trace; the export still succeeds, and guarded() then
        // clears the last-error text.
        report(e);
      }
    });
    if (dbg().tracing()) {
      if (lookup.device) {
        traceResultLu("PassThruReadVersion", result);
      } else {
        jtrace("PassThruReadVersion : invalid device ID\n");
      }
    }
    return lookup.finish(result);
  });
}

extern "C" J2534_RESULT PassThruGetLastError(char* pErrorDescription) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    return guarded([&] {
      if (pErrorDescription == nullptr) nullParameter("ERR_NULL_PARAMETER pErrorDescription");
      // The text is taken and copied before guarded() clears it. The caller's buffer must hold
      // kMaxText characters and the terminator.
      copyText(pErrorDescription, app().error().take(), CError::kMaxText + 1);
    });
  });
}

// The entry points regsvr32 calls on Windows. There is nothing to register, and 0 is S_OK.
extern "C" J2534_RESULT DllRegisterServer(void) { return 0; }
extern "C" J2534_RESULT DllUnregisterServer(void) { return 0; }

// ---------------------------------------------------------------------------
// Channel-level exports

extern "C" J2534_RESULT PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                        uint32_t BaudRate, uint32_t* pChannelID) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());

    // J1699 mode: the J1850 protocols get the placeholder channel and no
    // channel object; the DeviceID is taken as given.
    if (app().devices().j1699() && (ProtocolID == J1850VPW || ProtocolID == J1850PWM)) {
      if (dbg().tracing()) {
        jtrace("J1699 Exception Mode\n");
        traceConnectArguments(DeviceID, ProtocolID, Flags, BaudRate);
      }
      // No lookup is made, so a wrong DeviceID shows up only in a later channel call, as
      // ERR_INVALID_CHANNEL_ID. With DeviceID 0x00010000 the caller gets 0x00018000, whose lower
      // half isPlaceholder() recognises.
      return guarded([&] {
        if (pChannelID == nullptr) nullParameter("ERR_NULL_PARAMETER pChannelID");
        *pChannelID = DeviceID | J2534_PLACEHOLDER_CHANNEL;
      });
    }

    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byDeviceId(DeviceID);
      lookup.requireConnected();
      if (dbg().tracing()) {
        traceConnectArguments(DeviceID, ProtocolID, Flags, BaudRate);
        jtrace("DLL Version: %s\n", kTraceDllVersion);
        jtrace("DLL Build: %s %s\n", __DATE__, __TIME__);
      }
      // Tested before create(), so no channel comes into being whose number could not be handed
      // back.
      if (pChannelID == nullptr) nullParameter("ERR_NULL_PARAMETER pChannelID");
      if (!connectFlagsValid(ProtocolID, Flags)) {
        J2534_THROW(ERR_INVALID_FLAGS, "", "ERR_INVALID_FLAGS");
      }
      // The lower half of the ID belongs to the channel, hence the mask: device 0x00010000 and
      // number 3 give 0x00010003. A refused protocol throws here and leaves *pChannelID unwritten.
      uint32_t number = device.channels().create(ProtocolID, Flags) & 0xFFFFu;
      *pChannelID = DeviceID | number;
      // Stored without the device half, which is how channelText() looks it up.
      if (dbg().symbolic()) dbg().remember(number, ProtocolID);
    });
    if (dbg().tracing()) {
      if (!lookup.device) {
        jtrace("PassThruConnect : invalid device ID\n");
      } else if (pChannelID != nullptr && result == STATUS_NOERROR) {
        jtrace("PassThruConnect : return = %s, *pChannelID = 0x%08X\n",
               dbg().codeText(result).c_str(), *pChannelID);
      } else {
        // Prints NULL after a failure even if the pointer is good, because *pChannelID has not
        // been set by this call.
        jtrace("PassThruConnect : return = %s, *pChannelID = NULL\n",
               dbg().codeText(result).c_str());
      }
    }
    return lookup.finish(result);
  });
}

namespace {

// The frame shared by the channel-level exports other than Connect and
// Ioctl: steps 2 to 5 and 7, then the export's own checks and work, then
// the result line and step 13. `placeholder` runs for channel number 0x8000
// (and must throw) when the export has a placeholder answer.
template <class Arguments, class Placeholder, class Work>
uint32_t channelExport(const char* name, uint32_t channelId, uint32_t dataBit,
                       Arguments&& arguments, Placeholder&& placeholder, Work&& work) {
  CCallGuard call(app().callInProgress());
  // Leaves before guarded(), without a trace line or a change to the last-error text.
  if (app().error().notReady()) return ERR_FAILED;
  Lookup lookup;
  uint32_t result = guarded([&] {
    // The device must exist even for the placeholder. The placeholder answer then comes ahead of
    // the connection test, so it is the same for a box that is no longer connected.
    lookup.byChannelId(channelId);
    if (isPlaceholder(channelId)) placeholder();
    lookup.requireConnected();
    // Comes after the connection test but before the channel lookup: a call with an unknown
    // channel number still shows its arguments.
    if (dbg().traces(dataBit)) arguments();
    // The lookup runs before the export's own checks, so an invalid channel is reported ahead of a
    // null pointer or a bad value.
    work(lookup.channel(channelId));
  });
  if (dbg().traces(dataBit)) {
    if (lookup.device) {
      traceResult(name, result);
    } else {
      jtrace("%s : invalid channel ID\n", name);
    }
  }
  return lookup.finish(result);
}

// Returns instead of throwing, so the call goes on to the normal channel lookup with the
// placeholder number.
const auto kNoPlaceholder = [] {};

}  // namespace

// The placeholder has no channel object to remove, so disconnecting it is answered with success.
extern "C" J2534_RESULT PassThruDisconnect(uint32_t ChannelID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruDisconnect", ChannelID, 0,
        [&] { jtrace("PassThruDisconnect : ChannelID = %s\n", channelText(ChannelID).c_str()); },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel) { channelOperation(channel); });
  });
}

extern "C" J2534_RESULT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                         uint32_t* pNumMsgs, uint32_t Timeout) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruReadMsgs", ChannelID, CDbgData::kReadMsgs,
        [&] {
          jtrace("PassThruReadMsgs : ChannelID            = %s\n", channelText(ChannelID).c_str());
          // The arguments are traced before the work tests its pointers, so the count may only be
          // read if the pointer is not null.
          if (pNumMsgs != nullptr) {
            jtrace("PassThruReadMsgs : *pNumMsgs            = %lu\n",
                   static_cast<unsigned long>(*pNumMsgs));
          }
          jtrace("PassThruReadMsgs : Timeout              = %lu\n",
                 static_cast<unsigned long>(Timeout));
        },
        [&] {
          // The count has to be set first, since placeholderAnswer() does not return. The caller
          // sees zero messages along with ERR_BUFFER_EMPTY.
          if (pNumMsgs != nullptr) *pNumMsgs = 0;
          placeholderAnswer(ERR_BUFFER_EMPTY);
        },
        [&](CChannel& channel) {
          // If both pointers are null, the trace names pMsg.
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pNumMsgs == nullptr) nullParameter("ERR_NULL_PARAMETER pNumMsgs");
          channelOperation(channel);
        });
  });
}

// On the placeholder the call succeeds and leaves *pNumMsgs as it was, so to the caller all the
// messages count as written.
extern "C" J2534_RESULT PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                          uint32_t* pNumMsgs, uint32_t Timeout) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruWriteMsgs", ChannelID, CDbgData::kWriteMsgs,
        [&] {
          jtrace("PassThruWriteMsgs : ChannelID            = %s\n", channelText(ChannelID).c_str());
          if (pNumMsgs != nullptr) {
            jtrace("PassThruWriteMsgs : *pNumMsgs            = %lu\n",
                   static_cast<unsigned long>(*pNumMsgs));
          }
          jtrace("PassThruWriteMsgs : Timeout              = %lu\n",
                 static_cast<unsigned long>(Timeout));
        },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel) {
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pNumMsgs == nullptr) nullParameter("ERR_NULL_PARAMETER pNumMsgs");
          channelOperation(channel);
        });
  });
}

extern "C" J2534_RESULT PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                 uint32_t* pMsgID, uint32_t TimeInterval) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStartPeriodicMsg", ChannelID, CDbgData::kStartPeriodicMsg,
        [&] {
          jtrace("PassThruStartPeriodicMsg : ChannelID            = %s\n",
                 channelText(ChannelID).c_str());
          jtrace("PassThruStartPeriodicMsg : TimeInterval         = %lu\n",
                 static_cast<unsigned long>(TimeInterval));
        },
        kNoPlaceholder,
        [&](CChannel& channel) {
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pMsgID == nullptr) nullParameter("ERR_NULL_PARAMETER pMsgID");
          // Both limits are allowed: 5 and 65535 pass, 4 and 65536 are refused. Null pointers are
          // reported first.
          if (TimeInterval < 5 || TimeInterval > 65535) {
            J2534_THROW(ERR_INVALID_TIME_INTERVAL, "", "ERR_INVALID_TIME_INTERVAL");
          }
          channelOperation(channel);
        });
  });
}

// MsgID is only traced here, not checked.
extern "C" J2534_RESULT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStopPeriodicMsg", ChannelID, 0,
        [&] {
          jtrace("PassThruStopPeriodicMsg : ChannelID = %s\n", channelText(ChannelID).c_str());
          jtrace("PassThruStopPeriodicMsg : MsgID     = 0x%08X\n", MsgID);
        },
        kNoPlaceholder, [&](CChannel& channel) { channelOperation(channel); });
  });
}

extern "C" J2534_RESULT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                               PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                               PASSTHRU_MSG* pFlowControlMsg,
                                               uint32_t* pFilterID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStartMsgFilter", ChannelID, CDbgData::kStartMsgFilter,
        [&] {
          jtrace("PassThruStartMsgFilter : ChannelID  = %s\n", channelText(ChannelID).c_str());
          std::string type = dbg().symbolic() ? names::filterTypeName(FilterType) : hex(FilterType);
          jtrace("PassThruStartMsgFilter : FilterType = %s\n", type.c_str());
        },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel) {
          if (pMaskMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMaskMsg");
          if (pPatternMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pPatternMsg");
          // The flow control message must be present for a flow control filter and absent for
          // other types. A surplus one is ERR_INVALID_MSG with a user text, a missing one
          // ERR_NULL_PARAMETER without.
          if (FilterType != FLOW_CONTROL_FILTER && pFlowControlMsg != nullptr) {
            J2534_THROW(ERR_INVALID_MSG, "ERR_INVALID_MSG: pFlowControlMsg must be NULL",
                        "ERR_INVALID_MSG: pFlowControlMsg must be NULL");
          }
          if (FilterType == FLOW_CONTROL_FILTER && pFlowControlMsg == nullptr) {
            nullParameter("ERR_NULL_PARAMETER pFlowControlMsg");
          }
          if (pFilterID == nullptr) nullParameter("ERR_NULL_PARAMETER pMsgID");
          channelOperation(channel);
        });
  });
}

extern "C" J2534_RESULT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStopMsgFilter", ChannelID, 0,
        [&] {
          jtrace("PassThruStopMsgFilter : ChannelID = %s\n", channelText(ChannelID).c_str());
          jtrace("PassThruStopMsgFilter : FilterID     = 0x%08X\n", FilterID);
        },
        kNoPlaceholder, [&](CChannel& channel) { channelOperation(channel); });
  });
}

// Has a frame of its own instead of channelExport(), because the IOCTL decides whether the call is
// meant for the device or for a channel.
extern "C" J2534_RESULT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput,
                                      void* pOutput) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    if (app().error().notReady()) return ERR_FAILED;
    // Fetched outside the work; an ID the table does not know is refused further down by its
    // Invalid target.
    const names::IoctlInfo& info = names::ioctlInfo(IoctlID);
    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byChannelId(ChannelID);
      // The IOCTL's name goes along as user text, so it ends up as the last-error text although
      // the code is STATUS_NOERROR.
      if (isPlaceholder(ChannelID) && placeholderOkIoctl(IoctlID)) {
        placeholderAnswer(STATUS_NOERROR, names::ioctlName(IoctlID));
      }
      lookup.requireConnected();
      if (dbg().traces(CDbgData::kIoctl)) {
        // Device-level IOCTLs show the device part, the others the channel.
        bool deviceLevel = info.target == names::IoctlTarget::Device;
        std::string id = !dbg().symbolic() ? hex(ChannelID)
                         : deviceLevel     ? dbg().idText(J2534_DEVICE_OF(ChannelID))
                                           : dbg().idText(J2534_CHANNEL_OF(ChannelID));
        std::string ioctl = dbg().symbolic() ? names::ioctlName(IoctlID) : hex(IoctlID);
        jtrace("PassThruIoctl : ChannelID = %s\n", id.c_str());
        jtrace("PassThruIoctl : IoctlID   = %s\n", ioctl.c_str());
      }
      // Stands before the channel lookup and the pointer tests, so an invalid IOCTL ID is reported
      // ahead of those errors.
      if (info.target == names::IoctlTarget::Invalid) {
        J2534_THROW(ERR_INVALID_IOCTL_ID, "", "ERR_INVALID_IOCTL_ID");
      }
      CChannel* channel = nullptr;
      // Device-level IOCTLs skip the lookup and so accept any channel half, for instance a plain
      // device ID such as 0x00010000.
      if (info.target == names::IoctlTarget::Channel) channel = &lookup.channel(ChannelID);
      // These marks are what protects the casts in deviceIoctl().
      if (info.needsInput && pInput == nullptr) nullParameter("ERR_NULL_PARAMETER pInput");
      if (info.needsOutput && pOutput == nullptr) nullParameter("ERR_NULL_PARAMETER pOutput");
      // channelOperation() does not return, so only device-level IOCTLs get to the next line.
      if (channel != nullptr) channelOperation(*channel);
      deviceIoctl(device, IoctlID, pInput, pOutput);
    });
    // The result line goes by tracing() in general, the argument lines above by the kIoctl
    // setting.
    if (dbg().tracing()) {
      if (lookup.device) {
        traceResultLu("PassThruIoctl", result);
      } else {
        jtrace("PassThruIoctl : invalid channel ID\n");
      }
    }
    return lookup.finish(result);
  });
}
