// The exported J2534 functions. Each one is a thin shell around the work of
// the device or channel: argument checks in a fixed order, identifier
// lookups, error mapping into the return code and the last-error text, and
// the trace of arguments and result. Nothing ever escapes an export.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "channel/ChannelList.h"
#include "api/DbgData.h"
#include "device/Device.h"
#include "common/ErrorException.h"
#include "api/ExportTrace.h"
#include "api/Names.h"
#include "channel/PBase.h"
#include "api/PassThruApp.h"
#include "j2534.h"
#include "platform/time.h"
#include "platform/version.h"

namespace {

constexpr const char* kTraceDllVersion = "02.08";
constexpr const char* kApiVersion = "04.04";
constexpr uint32_t kCloseSettleMs = 3000;
constexpr size_t kVersionBuffer = 80;

CPassThruApp& app() { return CPassThruApp::instance(); }
CDbgData& dbg() { return app().dbg(); }
CExportTrace xtrace() { return CExportTrace(dbg()); }

// Runs one trace step of an export (argument or result lines, the banner,
// the name map). A trace never changes an export's result: what cannot be
// traced (out of memory while formatting) is dropped.
template <class Trace>
void traceQuietly(Trace&& trace) noexcept {
  try {
    trace();
  } catch (...) {
  }
}

// Step 11: the trace lines and the last-error text of a failure.
uint32_t report(const CErrorException& e) {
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
  try {
    work();
    app().error().clear();
    return STATUS_NOERROR;
  } catch (const CErrorException& e) {
    return report(e);
  } catch (const std::bad_alloc&) {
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
  try {
    return static_cast<J2534_RESULT>(body());
  } catch (...) {
    return static_cast<J2534_RESULT>(ERR_FAILED);
  }
}

[[noreturn]] void nullParameter(const char* traceText) {
  J2534_THROW(ERR_NULL_PARAMETER, "", traceText);
}

// Steps 3 to 5 and 13 of one export call on a device or channel.
class Lookup {
 public:
  std::shared_ptr<CDevice> device;
  // Keeps the channel alive for the call, even if another thread deletes it.
  std::shared_ptr<CChannel> channelRef;

  // Step 3 for device-level exports.
  CDevice& byDeviceId(uint32_t deviceId) {
    device = app().devices().find(deviceId);
    if (!device) J2534_THROW(ERR_INVALID_DEVICE_ID, "", "invalid device ID passed");
    return *device;
  }
  // Step 3 for channel-level exports.
  CDevice& byChannelId(uint32_t channelId) {
    device = app().devices().find(J2534_DEVICE_OF(channelId));
    if (!device) J2534_THROW(ERR_INVALID_CHANNEL_ID, "", "invalid channel ID passed");
    return *device;
  }
  // Step 5.
  void requireConnected() const {
    if (device->notConnected()) {
      J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "Device not connected", "Device not connected");
    }
  }
  // Step 7.
  CChannel& channel(uint32_t channelId) {
    channelRef = device->channels().find(J2534_CHANNEL_OF(channelId));
    if (channelRef == nullptr) J2534_THROW(ERR_INVALID_CHANNEL_ID, "", "ERR_INVALID_CHANNEL_ID");
    return *channelRef;
  }
  // Step 13.
  uint32_t finish(uint32_t result) const {
    if (result == ERR_DEVICE_NOT_CONNECTED && device) device->markNotConnected();
    return result;
  }
};

bool isPlaceholder(uint32_t channelId) {
  return J2534_CHANNEL_OF(channelId) == J2534_PLACEHOLDER_CHANNEL;
}

// Step 4: the fixed answer for the placeholder channel of J1699 mode.
[[noreturn]] void placeholderAnswer(uint32_t code, const std::string& userText = "") {
  J2534_THROW(code, userText, "Excepiton for invalid channel ID");
}

// Copies the digits of the version text, writing "," and "." as ".".
void dllVersionDigits(char* out) {
  const char* text = plat::fileVersion();
  size_t n = 0;
  for (const char* p = text; *p != '\0' && n + 1 < kVersionBuffer; ++p) {
    if (*p >= '0' && *p <= '9') {
      out[n++] = *p;
    } else if (*p == ',' || *p == '.') {
      out[n++] = '.';
    }
  }
  out[n] = '\0';
}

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
      return ((flags & 0xFF00FFFFu) & ~0xE000980u) == 0;
    case SW_ISO15765_PS:
      return ((flags & 0xFFFFu) & ~0x980u) == 0;
    default:
      return true;
  }
}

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
      device.selftest(*static_cast<const uint32_t*>(pInput), static_cast<uint8_t*>(pOutput));
      break;
    case GET_HARDWARE_INFO:
      device.hardwareInfo(*static_cast<const uint32_t*>(pInput), static_cast<char*>(pOutput));
      break;
    case GET_TRACE_INFO:
      device.traceInfo(static_cast<char*>(pOutput));
      break;
    default:
      J2534_THROW(ERR_INVALID_IOCTL_ID, "", "ERR_INVALID_IOCTL_ID");
  }
}

// ---------------------------------------------------------------------------
// The work of the channel-level exports

// The slot tables (the device-wide periodic table, the channels' filter
// tables) are bookkeeping that application threads share; the lock is held
// only while a slot is taken or freed, never around a command to the box.
std::mutex& slotLock() {
  static std::mutex lock;
  return lock;
}

constexpr uint32_t kRawCanIdBase = 0x8000;
constexpr uint32_t kDisconnectSettleMs = 50;

// The raw CAN protocol an ISO 15765 family channel accepts, or 0.
uint32_t rawCanOf(uint32_t channelProtocol) {
  switch (channelProtocol) {
    case ISO15765: return CAN;
    case ISO15765_PS: return CAN_PS;
    case SW_ISO15765_PS: return SW_CAN_PS;
    default: return 0;
  }
}

bool isRawCanOn(uint32_t msgProtocol, uint32_t channelProtocol) {
  const uint32_t raw = rawCanOf(channelProtocol);
  return raw != 0 && msgProtocol == raw;
}

// Rule R: a message belongs to the channel's protocol, or is raw CAN on an
// ISO 15765 family channel.
bool protocolMatches(uint32_t msgProtocol, uint32_t channelProtocol) {
  return msgProtocol == channelProtocol || isRawCanOn(msgProtocol, channelProtocol);
}

int32_t owner(const CChannel& channel) { return static_cast<int32_t>(channel.number()); }

// A channel's protocol object was attached to its device when it was created.
CDevice& deviceOf(const CChannel& channel) { return *channel.protocol().device(); }

// Frees the device-wide periodic slots of the channel, raw CAN ones included.
void freePeriodicSlots(CDevice& device, const CChannel& channel) {
  const uint32_t protocolId = channel.protocol().protocolId();
  std::lock_guard<std::mutex> guard(slotLock());
  device.periodic().releaseAll(owner(channel), protocolId);
  if (const uint32_t raw = rawCanOf(protocolId)) device.periodic().releaseAll(owner(channel), raw);
}

void freeFilterSlots(const CChannel& channel) {
  std::lock_guard<std::mutex> guard(slotLock());
  channel.protocol().filters().releaseAll(owner(channel));
  if (CStock* raw = channel.protocol().rawCanFilters()) raw->releaseAll(owner(channel));
}

[[noreturn]] void noPinSelected() { J2534_THROW(ERR_PIN_INVALID, "no Pin selected", "no Pin selected"); }

void disconnectChannel(CDevice& device, CChannel& channel) {
  freePeriodicSlots(device, channel);
  freeFilterSlots(channel);
  device.channels().deleteChannel(channel.number());
  plat::pause(kDisconnectSettleMs);
}

void writeMsgs(CChannel& channel, PASSTHRU_MSG* pMsg, uint32_t* pNumMsgs, uint32_t timeout) {
  CPBase& protocol = channel.protocol();
  if (!protocolMatches(pMsg[0].ProtocolID, protocol.protocolId())) {
    *pNumMsgs = 0;  // nothing was sent; the count must not claim otherwise
    J2534_THROW(ERR_MSG_PROTOCOL_ID, "", "ERR_MSG_PROTOCOL_ID");
  }
  protocol.WriteMsgs(pMsg, pNumMsgs, timeout);
}

void startPeriodicMsg(CDevice& device, CChannel& channel, const PASSTHRU_MSG& msg,
                      uint32_t* pMsgID, uint32_t interval) {
  CPBase& protocol = channel.protocol();
  if (!protocolMatches(msg.ProtocolID, protocol.protocolId())) {
    J2534_THROW(ERR_MSG_PROTOCOL_ID, "", " ");
  }
  int32_t slot;
  {
    std::lock_guard<std::mutex> guard(slotLock());
    slot = device.periodic().allocate(owner(channel), msg.ProtocolID);
  }
  if (slot < 0) J2534_THROW(ERR_EXCEEDED_LIMIT, "", "ERR_EXCEEDED_LIMIT");
  try {
    if (protocol.pinSwitched() && !protocol.pinsSelected()) noPinSelected();
    protocol.StartPeriodicMsg(msg, static_cast<uint32_t>(slot), interval);
  } catch (...) {
    std::lock_guard<std::mutex> guard(slotLock());
    device.periodic().release(owner(channel), static_cast<uint32_t>(slot), msg.ProtocolID);
    throw;
  }
  *pMsgID = static_cast<uint32_t>(slot) +
            (isRawCanOn(msg.ProtocolID, protocol.protocolId()) ? kRawCanIdBase : 0);
}

void stopPeriodicMsg(CDevice& device, CChannel& channel, uint32_t msgId) {
  CPBase& protocol = channel.protocol();
  uint32_t slot = msgId;
  uint32_t protocolId = protocol.protocolId();
  // Raw CAN IDs exist only on ISO 15765 family channels; elsewhere the ID is
  // looked up as given, and so is out of range.
  if (msgId >= kRawCanIdBase && rawCanOf(protocolId) != 0) {
    slot = msgId - kRawCanIdBase;
    protocolId = rawCanOf(protocolId);
  }
  {
    std::lock_guard<std::mutex> guard(slotLock());
    if (device.periodic().release(owner(channel), slot, protocolId) == 0) {
      J2534_THROW(ERR_INVALID_MSG_ID, "", "ERR_INVALID_MSG_ID");
    }
  }
  protocol.StopPeriodicMsg(msgId);
}

bool isCanProtocol(uint32_t id) { return id == CAN || id == CAN_PS || id == SW_CAN_PS; }
bool isIsoProtocol(uint32_t id) { return rawCanOf(id) != 0; }

void startMsgFilter(CChannel& channel, uint32_t type, const PASSTHRU_MSG* mask,
                    const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                    uint32_t* pFilterID) {
  CPBase& protocol = channel.protocol();
  const uint32_t channelProtocol = protocol.protocolId();
  const bool rawCan = isRawCanOn(mask->ProtocolID, channelProtocol);
  if (!protocolMatches(mask->ProtocolID, channelProtocol)) {
    J2534_THROW(ERR_MSG_PROTOCOL_ID, "", "ERR_MSG_PROTOCOL_ID pMaskMsg->ProtocolID");
  }
  if (pattern->ProtocolID != channelProtocol && !rawCan) {
    J2534_THROW(ERR_MSG_PROTOCOL_ID, "", "ERR_MSG_PROTOCOL_ID pPatternMsg->ProtocolID");
  }
  if (flowControl != nullptr && flowControl->ProtocolID != channelProtocol) {
    J2534_THROW(ERR_MSG_PROTOCOL_ID, "", "ERR_MSG_PROTOCOL_ID pFlowControlMsg->ProtocolID");
  }
  CStock* table = rawCan ? protocol.rawCanFilters() : &protocol.filters();
  if (table == nullptr) table = &protocol.filters();
  const uint32_t base = table == &protocol.filters() ? 0 : kRawCanIdBase;

  int32_t slot;
  {
    std::lock_guard<std::mutex> guard(slotLock());
    slot = table->allocate(owner(channel));
  }
  auto release = [&] {
    std::lock_guard<std::mutex> guard(slotLock());
    table->release(owner(channel), static_cast<uint32_t>(slot));
  };
  if (slot < 0) J2534_THROW(ERR_EXCEEDED_LIMIT, "", "ERR_EXCEEDED_LIMIT");
  const uint32_t filterId = base + static_cast<uint32_t>(slot);
  if ((isCanProtocol(mask->ProtocolID) && filterId >= 10 && filterId < kRawCanIdBase) ||
      (isIsoProtocol(mask->ProtocolID) && filterId > 63)) {
    release();
    J2534_THROW(ERR_EXCEEDED_LIMIT, "", "ERR_EXCEEDED_LIMIT");
  }
  try {
    protocol.StartMsgFilter(type, mask, pattern, flowControl, filterId);
  } catch (...) {
    release();
    throw;
  }
  *pFilterID = filterId;
}

void stopMsgFilter(CChannel& channel, uint32_t filterId) {
  CPBase& protocol = channel.protocol();
  CStock* table = filterId < kRawCanIdBase ? &protocol.filters() : protocol.rawCanFilters();
  const uint32_t slot = filterId < kRawCanIdBase ? filterId : filterId - kRawCanIdBase;
  {
    std::lock_guard<std::mutex> guard(slotLock());
    if (table == nullptr || table->release(owner(channel), slot) == 0) {
      J2534_THROW(ERR_INVALID_FILTER_ID, "", "ERR_INVALID_FILTER_ID");
    }
  }
  protocol.StopMsgFilter(filterId);
}

// What a SET_CONFIG list does to a pin-switched channel's pin gate: the list
// is scanned up to the first J1962_PINS entry, or the first DATA_RATE entry
// while the data rate may come before the pins.
struct PinScan {
  bool setsPins = false;
  bool setsRateBeforePins = false;
};

PinScan scanPins(const CPBase& protocol, uint32_t ioctlId, const void* pInput) {
  PinScan scan;
  if (ioctlId != SET_CONFIG) return scan;
  const auto* list = static_cast<const SCONFIG_LIST*>(pInput);
  // The channel refuses these lists without reading them.
  if (list->ConfigPtr == nullptr || list->NumOfParams > CPBase::kMaxConfigPairs) return scan;
  for (uint32_t i = 0; i < list->NumOfParams; ++i) {
    const uint32_t parameter = list->ConfigPtr[i].Parameter;
    if (parameter == J1962_PINS) {
      scan.setsPins = true;
      break;
    }
    if (parameter == DATA_RATE && protocol.dataRateBeforePinsAllowed()) {
      scan.setsRateBeforePins = true;
      break;
    }
  }
  return scan;
}

void channelIoctl(CDevice& device, CChannel& channel, uint32_t ioctlId, void* pInput,
                  void* pOutput) {
  CPBase& protocol = channel.protocol();
  PinScan scan;
  if (protocol.pinSwitched()) {
    scan = scanPins(protocol, ioctlId, pInput);
    if (!protocol.pinsSelected() && !scan.setsPins && !scan.setsRateBeforePins) noPinSelected();
    if (protocol.pinsSelected() && scan.setsPins) {
      J2534_THROW(ERR_INVALID_IOCTL_VALUE, "Pins already selected", "Pins already selected");
    }
  }
  protocol.Ioctl(ioctlId, pInput, pOutput);
  switch (ioctlId) {
    case FAST_INIT:
      if (pOutput != nullptr) {
        auto* msg = static_cast<PASSTHRU_MSG*>(pOutput);
        msg->DataSize = msg->ExtraDataIndex;
      }
      break;
    case SET_CONFIG:
      if (scan.setsPins) protocol.setPinsSelected(true);
      if (scan.setsRateBeforePins) protocol.setDataRateBeforePinsAllowed(false);
      break;
    case CLEAR_PERIODIC_MSGS:
      freePeriodicSlots(device, channel);
      break;
    case CLEAR_MSG_FILTERS:
      freeFilterSlots(channel);
      break;
    default:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Device-level exports

extern "C" J2534_RESULT PassThruOpen(const void* pName, uint32_t* pDeviceID) {
  return boundary([&]() -> uint32_t {
    dbg().readSettings();
    if (dbg().tracing()) {
      jtrace("PassThruOpen\n");
      jtrace("DLL Version: %s\n", kTraceDllVersion);
      jtrace("DLL Build: %s %s\n", __DATE__, __TIME__);
    }
    traceQuietly([] { dbg().writeBanner(); });
    CCallGuard call(app().callInProgress());

    uint32_t deviceId = 0;
    uint32_t result = guarded([&] {
      std::shared_ptr<CDevice> device = app().devices().createDevice();
      deviceId = device->id();
      try {
        device->retrieveRegPath(static_cast<const char*>(pName));
        device->initialise();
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
        if (pDeviceID == nullptr) nullParameter("ERR_NULL_PARAMETER pDeviceID");
        *pDeviceID = deviceId;
      } catch (...) {
        device.reset();
        try {
          app().devices().deleteDevice(deviceId);
        } catch (const CErrorException&) {
        }
        throw;
      }
    });

    traceQuietly([&] {
      if (result == STATUS_NOERROR && dbg().symbolic()) dbg().remember(deviceId, 0);
    });
    if (dbg().tracing()) traceQuietly([&] { xtrace().openResult(result, pDeviceID); });
    return result;
  });
}

extern "C" J2534_RESULT PassThruClose(uint32_t DeviceID) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    uint32_t result = guarded([&] {
      Lookup lookup;
      CDevice& device = lookup.byDeviceId(DeviceID);
      device.beginClose();
      try {
        device.softReset();
      } catch (const CErrorException& e) {
        report(e);  // a box that does not reset is still closed
      }
      lookup.device.reset();
      app().devices().deleteDevice(DeviceID);
      plat::pause(kCloseSettleMs);
    });
    if (result != STATUS_NOERROR) jtrace("PassThruClose : returned 0x%08X\n", result);
    return result;
  });
}

extern "C" J2534_RESULT PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                      uint32_t Voltage) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    if (app().error().notReady()) return ERR_FAILED;
    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byDeviceId(DeviceID);
      lookup.requireConnected();
      if (dbg().tracing()) {
        traceQuietly([&] { xtrace().programmingVoltageArguments(PinNumber, Voltage); });
      }
      device.programmingVoltage(PinNumber, Voltage);
    });
    if (dbg().tracing()) {
      traceQuietly([&] {
        xtrace().resultLu("PassThruSetProgrammingVoltage", lookup.device != nullptr, result);
      });
    }
    return lookup.finish(result);
  });
}

extern "C" J2534_RESULT PassThruReadVersion(uint32_t DeviceID, char* pFirmwareVersion,
                                            char* pDllVersion, char* pApiVersion) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    if (app().error().notReady()) return ERR_FAILED;
    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byDeviceId(DeviceID);
      lookup.requireConnected();
      if (dbg().tracing()) traceQuietly([] { xtrace().readVersionArguments(); });
      if (pFirmwareVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pFirmwareVersion");
      if (pDllVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pDllVersion");
      if (pApiVersion == nullptr) nullParameter("ERR_NULL_PARAMETER pApiVersion");
      dllVersionDigits(pDllVersion);
      copyText(pApiVersion, kApiVersion, kVersionBuffer);
      try {
        copyText(pFirmwareVersion, device.firmwareVersion(), kVersionBuffer);
      } catch (const CErrorException& e) {
        // A box that does not answer: report the version of its firmware file.
        if (e.code() != ERR_FAILED || !device.firmwareFileVersion(pFirmwareVersion)) throw;
        report(e);
      }
    });
    if (dbg().tracing()) {
      traceQuietly(
          [&] { xtrace().resultLu("PassThruReadVersion", lookup.device != nullptr, result); });
    }
    return lookup.finish(result);
  });
}

extern "C" J2534_RESULT PassThruGetLastError(char* pErrorDescription) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    return guarded([&] {
      if (pErrorDescription == nullptr) nullParameter("ERR_NULL_PARAMETER pErrorDescription");
      copyText(pErrorDescription, app().error().take(), CError::kMaxText + 1);
    });
  });
}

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
        traceQuietly([&] { xtrace().connectArguments(DeviceID, ProtocolID, Flags, BaudRate); });
      }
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
        traceQuietly([&] { xtrace().connectArguments(DeviceID, ProtocolID, Flags, BaudRate); });
        jtrace("DLL Version: %s\n", kTraceDllVersion);
        jtrace("DLL Build: %s %s\n", __DATE__, __TIME__);
      }
      if (pChannelID == nullptr) nullParameter("ERR_NULL_PARAMETER pChannelID");
      if (!connectFlagsValid(ProtocolID, Flags)) {
        J2534_THROW(ERR_INVALID_FLAGS, "", "ERR_INVALID_FLAGS");
      }
      const uint32_t number = device.channels().create(device, ProtocolID, Flags) & 0xFFFFu;
      try {
        std::shared_ptr<CChannel> channel = device.channels().find(number);
        {
          // Slots a former channel of this number left behind.
          std::lock_guard<std::mutex> guard(slotLock());
          device.periodic().releaseAll(static_cast<int32_t>(number), ProtocolID);
          channel->protocol().filters().releaseAll(static_cast<int32_t>(number));
        }
        const uint32_t channelId = DeviceID | number;
        *pChannelID = channelId;
        if (dbg().symbolic()) traceQuietly([&] { dbg().remember(number, ProtocolID); });

        // The data rate goes through the public entry, with its checks and
        // trace, as any application's SET_CONFIG would.
        SCONFIG rate{DATA_RATE, BaudRate};
        SCONFIG_LIST list{1, &rate};
        call.suspend();
        const J2534_RESULT rateResult = PassThruIoctl(channelId, SET_CONFIG, &list, nullptr);
        call.resume();
        if (rateResult != STATUS_NOERROR) {
          // Say which rate and why, with the channel's own refusal text.
          char text[48];
          std::snprintf(text, sizeof text, "BaudRate %lu refused", static_cast<unsigned long>(BaudRate));
          const std::string why = app().error().peek();
          J2534_THROW(ERR_INVALID_BAUDRATE, why.empty() ? text : std::string(text) + ": " + why,
                      "ERR_INVALID_BAUDRATE");
        }
        channel->protocol().ExecProtocol();
      } catch (...) {
        try {
          device.channels().deleteChannel(number);
        } catch (const CErrorException&) {
        }
        throw;
      }
    });
    if (dbg().tracing()) {
      // A failed connect hands out no channel, whatever *pChannelID holds.
      traceQuietly([&] {
        xtrace().connectResult(lookup.device != nullptr, result,
                               result == STATUS_NOERROR ? pChannelID : nullptr);
      });
    }
    return lookup.finish(result);
  });
}

namespace {

// The frame shared by the channel-level exports other than Connect and
// Ioctl: steps 2 to 5 and 7, then the export's own checks and work, then
// the result line and step 13. `placeholder` runs for channel number 0x8000
// (and must throw) when the export has a placeholder answer.
//
// work(channel, traceArguments) makes the export's own checks, then calls
// traceArguments() and does the work. Argument lines that follow the
// caller's message pointers wait for those checks, so a hostile argument
// gets the same answer with tracing on and off; the others are written at
// step 6 (`ArgumentLines::First`) and traceArguments() does nothing more.
// `settle(result)` runs before the result line, whatever the result (the
// read and write counts).
// The result line of the exports whose result shows only the code.
struct PlainResult {
  void operator()(const char* name, bool deviceFound, uint32_t result) const {
    xtrace().result(name, deviceFound, result);
  }
};

enum class ArgumentLines { First, AfterChecks };

struct NothingToSettle {
  void operator()(uint32_t) const {}
};

// A read or write that failed before the channel took the count has read
// and sent nothing: the count says so, never the caller's request.
void settleCount(uint32_t result, bool counted, uint32_t* pNumMsgs) {
  if (result != STATUS_NOERROR && !counted && pNumMsgs != nullptr) *pNumMsgs = 0;
}

template <class Arguments, class Placeholder, class Work, class Result = PlainResult,
          class Settle = NothingToSettle>
uint32_t channelExport(const char* name, uint32_t channelId, uint32_t dataBit,
                       ArgumentLines when, Arguments&& arguments, Placeholder&& placeholder,
                       Work&& work,
                       Result&& resultLine = Result{}, Settle&& settle = Settle{}) {
  CCallGuard call(app().callInProgress());
  if (app().error().notReady()) return ERR_FAILED;
  Lookup lookup;
  uint32_t result = guarded([&] {
    lookup.byChannelId(channelId);
    if (isPlaceholder(channelId)) placeholder();
    lookup.requireConnected();
    const bool traces = dbg().traces(dataBit);
    if (traces && when == ArgumentLines::First) traceQuietly(arguments);
    CChannel& channel = lookup.channel(channelId);
    work(channel, [&] {
      if (traces && when == ArgumentLines::AfterChecks) traceQuietly(arguments);
    });
  });
  settle(result);
  if (dbg().traces(dataBit)) {
    traceQuietly([&] { resultLine(name, lookup.device != nullptr, result); });
  }
  return lookup.finish(result);
}

const auto kNoPlaceholder = [] {};

}  // namespace

extern "C" J2534_RESULT PassThruDisconnect(uint32_t ChannelID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruDisconnect", ChannelID, 0, ArgumentLines::First,
        [&] { xtrace().disconnectArguments(ChannelID); },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel, auto&& traceArguments) {
          traceArguments();
          disconnectChannel(deviceOf(channel), channel);
          dbg().forget(J2534_CHANNEL_OF(ChannelID));
        });
  });
}

extern "C" J2534_RESULT PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                         uint32_t* pNumMsgs, uint32_t Timeout) {
  return boundary([&]() -> uint32_t {
    bool counted = false;
    return channelExport(
        "PassThruReadMsgs", ChannelID, CDbgData::kReadMsgs, ArgumentLines::First,
        [&] { xtrace().readMsgsArguments(ChannelID, pNumMsgs, Timeout); },
        [&] {
          if (pNumMsgs != nullptr) *pNumMsgs = 0;
          placeholderAnswer(ERR_BUFFER_EMPTY);
        },
        [&](CChannel& channel, auto&& traceArguments) {
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pNumMsgs == nullptr) nullParameter("ERR_NULL_PARAMETER pNumMsgs");
          traceArguments();
          counted = true;
          channel.protocol().ReadMsgs(pMsg, pNumMsgs, Timeout);
        },
        [&](const char*, bool found, uint32_t result) {
          xtrace().readMsgsResult(found, result, pMsg, pNumMsgs);
        },
        [&](uint32_t result) { settleCount(result, counted, pNumMsgs); });
  });
}

extern "C" J2534_RESULT PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                          uint32_t* pNumMsgs, uint32_t Timeout) {
  return boundary([&]() -> uint32_t {
    bool counted = false;
    return channelExport(
        "PassThruWriteMsgs", ChannelID, CDbgData::kWriteMsgs, ArgumentLines::AfterChecks,
        [&] { xtrace().writeMsgsArguments(ChannelID, pMsg, pNumMsgs, Timeout); },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel, auto&& traceArguments) {
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pNumMsgs == nullptr) nullParameter("ERR_NULL_PARAMETER pNumMsgs");
          traceArguments();
          counted = true;
          writeMsgs(channel, pMsg, pNumMsgs, Timeout);
        },
        [&](const char*, bool found, uint32_t result) {
          xtrace().writeMsgsResult(found, result, pNumMsgs);
        },
        [&](uint32_t result) { settleCount(result, counted, pNumMsgs); });
  });
}

extern "C" J2534_RESULT PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG* pMsg,
                                                 uint32_t* pMsgID, uint32_t TimeInterval) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStartPeriodicMsg", ChannelID, CDbgData::kStartPeriodicMsg,
        ArgumentLines::AfterChecks,
        [&] { xtrace().startPeriodicArguments(ChannelID, pMsg, TimeInterval); },
        kNoPlaceholder,
        [&](CChannel& channel, auto&& traceArguments) {
          if (pMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMsg");
          if (pMsgID == nullptr) nullParameter("ERR_NULL_PARAMETER pMsgID");
          if (TimeInterval < 5 || TimeInterval > 65535) {
            J2534_THROW(ERR_INVALID_TIME_INTERVAL, "", "ERR_INVALID_TIME_INTERVAL");
          }
          traceArguments();
          startPeriodicMsg(deviceOf(channel), channel, *pMsg, pMsgID, TimeInterval);
        },
        [&](const char*, bool found, uint32_t result) {
          xtrace().startPeriodicResult(found, result, pMsgID);
        });
  });
}

extern "C" J2534_RESULT PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStopPeriodicMsg", ChannelID, 0, ArgumentLines::First,
        [&] { xtrace().stopPeriodicArguments(ChannelID, MsgID); },
        kNoPlaceholder,
        [&](CChannel& channel, auto&& traceArguments) {
          traceArguments();
          stopPeriodicMsg(deviceOf(channel), channel, MsgID);
        });
  });
}

extern "C" J2534_RESULT PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                               PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                               PASSTHRU_MSG* pFlowControlMsg,
                                               uint32_t* pFilterID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStartMsgFilter", ChannelID, CDbgData::kStartMsgFilter,
        ArgumentLines::AfterChecks,
        [&] {
          xtrace().startFilterArguments(ChannelID, FilterType, pMaskMsg, pPatternMsg,
                                        pFlowControlMsg);
        },
        [] { placeholderAnswer(STATUS_NOERROR); },
        [&](CChannel& channel, auto&& traceArguments) {
          if (pMaskMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pMaskMsg");
          if (pPatternMsg == nullptr) nullParameter("ERR_NULL_PARAMETER pPatternMsg");
          if (FilterType != FLOW_CONTROL_FILTER && pFlowControlMsg != nullptr) {
            J2534_THROW(ERR_INVALID_MSG, "ERR_INVALID_MSG: pFlowControlMsg must be NULL",
                        "ERR_INVALID_MSG: pFlowControlMsg must be NULL");
          }
          if (FilterType == FLOW_CONTROL_FILTER && pFlowControlMsg == nullptr) {
            nullParameter("ERR_NULL_PARAMETER pFlowControlMsg");
          }
          if (pFilterID == nullptr) nullParameter("ERR_NULL_PARAMETER pMsgID");
          traceArguments();
          startMsgFilter(channel, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
        },
        [&](const char*, bool found, uint32_t result) {
          xtrace().startFilterResult(found, result, pFilterID);
        });
  });
}

extern "C" J2534_RESULT PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID) {
  return boundary([&]() -> uint32_t {
    return channelExport(
        "PassThruStopMsgFilter", ChannelID, 0, ArgumentLines::First,
        [&] { xtrace().stopFilterArguments(ChannelID, FilterID); },
        kNoPlaceholder, [&](CChannel& channel, auto&& traceArguments) {
          traceArguments();
          stopMsgFilter(channel, FilterID);
        });
  });
}

extern "C" J2534_RESULT PassThruIoctl(uint32_t ChannelID, uint32_t IoctlID, void* pInput,
                                      void* pOutput) {
  return boundary([&]() -> uint32_t {
    CCallGuard call(app().callInProgress());
    if (app().error().notReady()) return ERR_FAILED;
    const names::IoctlInfo& info = names::ioctlInfo(IoctlID);
    Lookup lookup;
    uint32_t result = guarded([&] {
      CDevice& device = lookup.byChannelId(ChannelID);
      if (isPlaceholder(ChannelID) && placeholderOkIoctl(IoctlID)) {
        placeholderAnswer(STATUS_NOERROR, names::ioctlName(IoctlID));
      }
      lookup.requireConnected();
      if (dbg().traces(CDbgData::kIoctl)) {
        traceQuietly([&] { xtrace().ioctlHeader(ChannelID, IoctlID); });
      }
      if (info.target == names::IoctlTarget::Invalid) {
        J2534_THROW(ERR_INVALID_IOCTL_ID, "", "ERR_INVALID_IOCTL_ID");
      }
      CChannel* channel = nullptr;
      if (info.target == names::IoctlTarget::Channel) channel = &lookup.channel(ChannelID);
      if (info.needsInput && pInput == nullptr) nullParameter("ERR_NULL_PARAMETER pInput");
      if (info.needsOutput && pOutput == nullptr) nullParameter("ERR_NULL_PARAMETER pOutput");
      // The input is shown only where it is known to be readable: a SET_CONFIG
      // list once its pointer is checked (the trace leaves out a list too long
      // for a frame, as the channel refuses it unread); the inputs that only
      // some channels take (FIVE_BAUD_INIT, FAST_INIT, the K-line
      // multiplexer) once the channel has used them.
      if (IoctlID == SET_CONFIG && dbg().traces(CDbgData::kIoctl)) {
        traceQuietly([&] { xtrace().ioctlInput(IoctlID, pInput); });
      }
      if (channel != nullptr) {
        channelIoctl(device, *channel, IoctlID, pInput, pOutput);
      } else {
        deviceIoctl(device, IoctlID, pInput, pOutput);
      }
    });
    if (result == STATUS_NOERROR && dbg().traces(CDbgData::kIoctl)) {
      traceQuietly([&] {
        if (IoctlID != SET_CONFIG) xtrace().ioctlInput(IoctlID, pInput);
        xtrace().ioctlOutput(IoctlID, pOutput);
      });
    }
    if (dbg().tracing()) {
      traceQuietly([&] { xtrace().resultLu("PassThruIoctl", lookup.device != nullptr, result); });
    }
    return lookup.finish(result);
  });
}
