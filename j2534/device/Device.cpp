/*
 * Operates one box from registry lookup to shutdown. retrieveRegPath() must run first, since it
 * finds the device key, takes the lock, binds the link and creates the events; initialise() then
 * opens the link and starts the receive thread, and the commands follow. A command goes out
 * through link_, and its answer comes back on the receive side through deviceAnswer() into
 * answers_, where the command waits on answerEvent_; records for channels go to channels_ instead.
 * The ring and its event are shared by the device commands, so commandLock_ covers each exchange
 * from request to answer. On shutdown the channels go first, then the receive thread, then the
 * link.
 */
#include "device/Device.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "transport/CommandExecutor.h"
#include "transport/CommandFrame.h"
#include "api/DbgData.h"
#include "common/ErrorException.h"
#include "api/PassThruApp.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/time.h"

namespace {

constexpr const char* kCreateFailed = "create device instance failed";
constexpr const char* kNoLink = "physical layer is not loaded";
constexpr const char* kModulesKey =
    "Software\\PassThruSupport.04.04\\Dravik QUARVO - Relay+ KV 2G\\Parameter";
// A wrapper library that loads this one may own the device key instead.
constexpr const char* kShimFileName = "PtShim.so";
constexpr size_t kMaxKeyName = 100;
constexpr size_t kMaxKeyPath = 259;
constexpr size_t kMaxBcEntries = 20;
// Upper limits for waits, in milliseconds. A wait ends as soon as the thread or the box responds,
// so a large value costs time only when something stays silent.
constexpr uint32_t kInitiatedWaitMs = 2000;
constexpr uint32_t kRxStopMs = 1000;
constexpr uint32_t kShortAnswerMs = 500;
constexpr uint32_t kDeviceObjectWaitMs = 1500;
constexpr uint32_t kValueAnswerMs = 1000;
constexpr uint32_t kSelftestMs = 5000;
constexpr uint32_t kProtocolWaitMs = 1000;
// Text outputs of the IOCTLs: 79 characters and the terminator.
constexpr size_t kTextOutput = 80;

// Only the address matters: retrieveRegPath() passes it to plat::modulePath() to learn which file
// this code was loaded from. It must therefore stay a function of this library.
void ownModuleMarker() {}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The file-name part of a path written with either separator.
std::string fileNameOf(const std::string& path) {
  // "C:\dir\Lib.dll" and "/dir/Lib.dll" both give "Lib.dll"; a text without a separator comes back
  // whole. Registry key paths are cut here too, leaving the key's own name.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// An absent device key gives an empty result rather than an error, so callers keep their defaults.
// Registry failures arrive as RegistryError, which each caller handles in its own way.
std::optional<plat::reg::Key> parameterKey(const std::string& keyPath) {
  auto key = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath);
  if (!key) return std::nullopt;
  return key->openSub("Parameter");
}

// Builds the value byte by byte, so the host's byte order plays no part: 10 27 00 00 (hex) gives
// 10000. Four bytes must be readable at p.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Counterpart of le32(): lowest byte first, exactly four bytes written, so p needs no alignment.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "BC": comma-separated decimal board numbers; entries that are not numbers
// are skipped, at most 20 are kept, each as one byte.
std::vector<uint8_t> parseBoardList(const std::string& text) {
  std::vector<uint8_t> boards;
  size_t pos = 0;
  // The test allows pos to equal the size, which happens for an empty text or after a trailing
  // comma; the item is then empty, is skipped, and the missing comma ends the loop. "3, 12,,x"
  // gives 3 and 12. Skipped entries do not count towards the limit.
  while (pos <= text.size() && boards.size() < kMaxBcEntries) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // For an item of blanks alone the search returns npos, so this erase empties it; the next
    // search then also returns npos, and npos + 1 wraps to 0, which is a valid position in an
    // empty string.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() && std::all_of(item.begin(), item.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      boards.push_back(static_cast<uint8_t>(std::strtoul(item.c_str(), nullptr, 10)));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return boards;
}

// Copies a text of at most `width` bytes that need not be zero-terminated.
std::string fixedText(const char* field, size_t width) {
  // strnlen stops at the first zero byte or at the field's end, so a completely filled field is
  // not read past.
  return std::string(field, strnlen(field, width));
}

}  // namespace

// Nothing is opened here; an object that never got further than this has no events, no thread and
// no bound link.
CDevice::CDevice(uint32_t deviceId, CError& error) : id_(deviceId), error_(error) {
  error_.clearNotReady();
}

CDevice::~CDevice() {
  // The channels stop their protocols in the box while the receive thread
  // still carries the answers and the link is loaded.
  beginClose();
  channels_.destroy();
  // The thread must have ended before the link is shut down, because it reads through link_. The
  // result decides between unloading the library and leaving it mapped.
  bool stopped = stopRxThread();
  if (stopped) {
    plat::pause(1);
    link_.deinit();
    plat::pause(1);
    link_.unload();
  } else {
    // The abandoned receive thread may still be inside the link library:
    // keep its code mapped rather than pull it away under the thread.
    link_.abandon();
  }
  plat::pause(1);
}

// ---------------------------------------------------------------------------
// Registry lookup and binding

std::string CDevice::findDeviceKey(const std::string& ownFileName) {
  auto root = plat::reg::Key::open(plat::reg::Root::LocalMachine, kRegistryRoot);
  if (!root) {
    jtrace("RetrieveRegPath -> Vendor -> DAPI_ERROR_REG_ENUM_KEYEX\n");
    return {};
  }
  std::vector<std::string> names = root->subKeyNames();
  // Two full passes over the keys: a key that names this library wins wherever it stands in the
  // list, and the wrapper's name is tried only when no such key was found.
  for (const std::string& wanted : {lower(ownFileName), lower(kShimFileName)}) {
    for (const std::string& name : names) {
      if (name.size() > kMaxKeyName) {
        jtrace("RetrieveRegPath -> Vendor -> ERROR_MORE_DATA\n");
        // Keys that are too long or cannot be opened are passed over, so one odd entry does not
        // hide the right device behind it.
        continue;
      }
      jtrace("RetrieveRegPath -> Device -> ERROR_SUCCESS --> %s\n", name.c_str());
      auto device = root->openSub(name);
      if (!device) continue;
      auto library = device->getString("FunctionLibrary");
      // Only the file name is compared, without regard to case, so the folder registered for the
      // library may differ from the one it was loaded from.
      if (!library || lower(fileNameOf(*library)) != wanted) continue;
      std::string path = std::string(kRegistryRoot) + "\\" + name;
      if (path.size() > kMaxKeyPath) continue;
      return path;
    }
    jtrace("RetrieveRegPath -> Vendor -> ERROR_NO_MORE_ITEMS\n");
  }
  // An empty path means that no key matched; retrieveRegPath() turns it into ERR_FAILED.
  return {};
}

void CDevice::retrieveRegPath(const char* pName) {
  std::string ownPath = plat::modulePath(reinterpret_cast<const void*>(&ownModuleMarker));
  try {
    keyPath_ = findDeviceKey(fileNameOf(ownPath));
    if (keyPath_.empty()) J2534_THROW(ERR_FAILED, kCreateFailed, "RetrieveRegPath()");

    if (auto parameter = parameterKey(keyPath_)) {
      // The registry holds an unsigned DWORD, and the cast brings back negative offsets:
      // 0xFFFFFF38 becomes -200. An absent value means no correction.
      vbattOffset_ = static_cast<int32_t>(parameter->getDword("VBATT Offset").value_or(0));
      uint32_t size = parameter->getDword("SerialBlockSize").value_or(kDefaultBlockSize);
      // Sizes from 10 to 256 are accepted; 9 or 257 falls back to the default rather than failing
      // the open. initSerialBlocksize() relies on this range.
      serialBlockSize_ = (size < 10 || size > 256) ? kDefaultBlockSize : size;
    }
    if (auto modules = plat::reg::Key::open(plat::reg::Root::LocalMachine, kModulesKey)) {
      modulesPath_ = modules->getString("Quarvo Modules Path").value_or("");
      if (modulesPath_.size() > 260) modulesPath_.resize(260);
    }
  } catch (const plat::reg::RegistryError& e) {
    J2534_THROW(ERR_FAILED, kCreateFailed, std::string("RetrieveRegPath() ") + e.what());
  }

  // The lock comes before the bind, so a second open of the same device fails before it loads or
  // touches the link library.
  lockAgainstSecondOpen(fileNameOf(keyPath_), pName);
  link_.setOwnModulePath(ownPath);
  link_.setModulesPath(modulesPath_);
  link_.bind(keyPath_, pName);
  CPassThruApp::closeDevicesBeforeLinkUnloads();

  try {
    // Auto-reset: a wait that succeeds consumes the signal, so the next wait needs a new one.
    answerEvent_ = std::make_unique<plat::Event>(plat::Reset::Auto);
  } catch (const std::system_error&) {
    J2534_THROW(ERR_FAILED, kCreateFailed,
                "CDevice::m_hEventThreadRxExit = CreateEvent(NULL, TRUE, FALSE, NULL)");
  }
  try {
    // Manual-reset: it stays set once the receive thread has reported, which is why initialise()
    // clears it before each start.
    initiated_ = std::make_unique<plat::Event>(plat::Reset::Manual);
  } catch (const std::system_error&) {
    J2534_THROW(ERR_FAILED, kCreateFailed,
                "CDevice::m_hEventThreadRxInitiated = CreateEvent(NULL, TRUE, FALSE, NULL)");
  }
  notConnected_ = false;
  programmingPin_ = -1;
}

void CDevice::lockAgainstSecondOpen(const std::string& keyName, const char* pName) {
  // One lock per device key and interface selection; a file name keeps only
  // the characters that are safe in one.
  std::string name = keyName;
  if (pName != nullptr && *pName != '\0') name += std::string("@") + pName;
  std::string file;
  for (unsigned char c : name) {
    file += std::isalnum(c) || c == '-' || c == '.' || c == '@' ? char(c) : '_';
  }
  bool busy = false;
  std::string error;
  const std::string path = plat::deviceLockFolder() + "/" + file + ".lock";
  // The lock is kept in inUse_ beyond this call, since it has to cover the whole time the device
  // is open.
  inUse_ = plat::FileLock::tryExclusive(path, &busy, &error);
  if (inUse_) return;
  // A lock held elsewhere gets its own error code, so the application can tell a device in use
  // from a lock file that could not be created or opened.
  if (busy) {
    J2534_THROW(ERR_DEVICE_IN_USE, "Device \"" + name + "\" is already open",
                "ERR_DEVICE_IN_USE --> device " + name + " is open already");
  }
  J2534_THROW(ERR_FAILED, "Cannot lock device: " + error, "lock device failed: " + error);
}

// ---------------------------------------------------------------------------
// Initialise and the receive thread

void CDevice::initialise() {
  jtrace("\n***** try to initialize device object *****\n\n");
  error_.clearNotReady();
  periodic_.resize(kPeriodicSlots);
  if (periodic_.size() != kPeriodicSlots) {
    J2534_THROW(ERR_FAILED, kCreateFailed, "set max number of periodic transmitter failed");
  }
  // A receive thread left from an earlier call still reads through link_, so it has to end before
  // the link is closed and opened again. If it does not, the link is left as it was.
  if (rx_ && !stopRxThread()) J2534_THROW(ERR_FAILED, kCreateFailed, "CDevice::StopRxThread()");

  link_.deinit();
  link_.init(keyPath_);

  // The ring is sized before the thread starts so no early answer is lost.
  answers_.resize(kAnswerRingSize);
  // Without this reset a repeated call would take the previous thread's signal for the new one and
  // go on before the new thread runs.
  initiated_->reset();
  try {
    rx_ = std::make_unique<CRxDivider>(link_, *this);
    rx_->start(*initiated_);
  } catch (const std::system_error&) {
    J2534_THROW(ERR_FAILED, kCreateFailed,
                "m_hThreadRx = CreateThread(NULL, 1024, ThreadRx, this, NULL, &dwDummy98)");
  }
  // Commands need a running receiver, as nothing else collects their answers. After a time-out rx_
  // stays set, so the destructor or the next initialise() still stops that thread.
  if (!initiated_->wait(kInitiatedWaitMs)) {
    J2534_THROW(ERR_FAILED, kCreateFailed,
                "dwRes = WaitForSingleObject(m_hEventThreadRxInitiated, "
                "WAIT_INITHARDWARE_EVENTTHREADRXINITIATED)");
  }
  jtrace("\n***** device object initiated successfully *****\n\n");
  readOpenSettings();
}

void CDevice::readOpenSettings() {
  try {
    auto parameter = parameterKey(keyPath_);
    // Without the key the members keep the values they had.
    if (!parameter) return;
    kLineRangeCheckOff_ = parameter->getDword("Disable K-Line Rangecheck").value_or(0) != 0;
    if (auto timeouts = parameter->getDword("Read Min Timeout pj")) {
      bool hlm = lower(fileNameOf(keyPath_)) == "+hlm";
      // One DWORD packs two timeouts: the key named "+hlm", in any case, uses the low 16 bits and
      // other keys use the high 16. 0x00320014 gives 20 for "+hlm" and 50 otherwise.
      readMinTimeout_ = hlm ? (*timeouts & 0xFFFFu) : (*timeouts >> 16);
    }
    j1699_ = parameter->getDword("J1699 Exception").value_or(0) != 0;
  } catch (const plat::reg::RegistryError& e) {
    J2534_THROW(ERR_FAILED, kCreateFailed, std::string("read device settings: ") + e.what());
  }
}

// Also true when there is no thread. On false rx_ is kept, because the thread may still use that
// object and the link; the caller must then neither unload the library nor reopen the link.
bool CDevice::stopRxThread() {
  if (!rx_) return true;
  if (!rx_->stop(kRxStopMs)) {
    jtrace("+++++++++++++ERR ThreadRxDivider\n");
    return false;
  }
  rx_.reset();
  return true;
}

void CDevice::deviceAnswer(const PASSTHRU_MSG& rec) {
  // The event exists only after retrieveRegPath(); a record arriving without it is dropped, as no
  // command could wait for it.
  if (answerEvent_) postDeviceAnswer(answers_, *answerEvent_, rec);
}

bool CDevice::channelRecord(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec,
                            uint32_t secondTimestampUs) {
  return channels_.route(handle, type, rec, secondTimestampUs);
}

void CDevice::linkLost() {
  jtrace("Connection to the box lost\n");
  // The mark is set before the waiters are woken, so a thread that wakes finds the device already
  // marked as lost.
  markNotConnected();
  channels_.wakeWaiters();
}

void CDevice::close() {
  // The link and the receive thread stay up here; the destructor takes them down. It calls
  // beginClose() again, which then leaves the first deadline in place.
  beginClose();
  channels_.destroy();
}

// ---------------------------------------------------------------------------
// Simple device commands

void CDevice::requireLink(const char* traceText) const {
  if (!link_.isLoaded()) J2534_THROW(ERR_FAILED, kNoLink, traceText);
}

bool CDevice::send(uint8_t code, const uint8_t* payload, uint16_t n) {
  // Late answers to an earlier command are thrown away before the new request goes out, so they
  // cannot pass for its answer. The caller must hold commandLock_, or another command's answers
  // would be cleared as well.
  answers_.clear();
  std::vector<uint8_t> frame = buildFrame(frame::kDeviceHandle, code, payload, n);
  return writeWholeFrame(link_, frame.data(), static_cast<uint32_t>(frame.size()), "");
}

// Waits for an answer whose TxFlags carries the expected command code. Records with another code
// are taken from the ring and dropped, and the time they used counts: with 500 ms allowed and a
// foreign record after 200 ms, 300 ms remain. On false, rec may hold such a foreign record.
bool CDevice::awaitAnswer(uint8_t type, uint32_t timeoutMs, PASSTHRU_MSG& rec) {
  if (!answerEvent_) return false;
  uint32_t start = plat::tickMs();
  for (;;) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    uint32_t spent = plat::tickMs() - start;
    if (spent >= timeoutMs) return false;
    if (waitDeviceAnswer(answers_, *answerEvent_, rec, timeoutMs - spent) && rec.TxFlags == type) {
      return true;
    }
  }
}

// Asks the box for its revision and board number, up to `tries` times, and accepts only boards in
// the registry's BC list. A missing or empty list therefore refuses every board. A silent box
// costs about 1.6 s per round, the pause plus the wait.
void CDevice::isDeviceConnected(int tries) {
  std::lock_guard<std::mutex> guard(commandLock_);
  requireLink("ERR_FAILED --> IsDeviceConnectedPassThruConnect()");
  std::vector<uint8_t> boards;
  try {
    if (auto parameter = parameterKey(keyPath_)) {
      if (auto bc = parameter->getString("BC")) boards = parseBoardList(*bc);
    }
  } catch (const plat::reg::RegistryError&) {
    boards.clear();  // an unreadable list accepts no board
  }

  PASSTHRU_MSG rec{};
  bool answered = false;
  for (int round = 0; round < tries && !answered; ++round) {
    if (send(CMD_GET_DEVICE_OBJECT)) {
      plat::pause(100);
      // An answer of the right type but not exactly two bytes long counts as no answer and leads
      // to another round.
      answered = awaitAnswer(CMD_GET_DEVICE_OBJECT, kDeviceObjectWaitMs, rec) && rec.DataSize == 2;
    }
    if (!answered) jtrace("GetDeviceObject retry\n");
  }
  if (!answered) {
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "The box did not answer the device object request",
                "ERR_DEVICE_NOT_CONNECTED");
  }
  // Both values are stored before the list check, so they are set even when the board is then
  // refused.
  revision_ = rec.Data[0];
  board_ = rec.Data[1];
  jtrace("Board : %d, rev : %d\n", board_, revision_);
  if (std::find(boards.begin(), boards.end(), board_) == boards.end()) {
    std::string list;
    for (uint8_t b : boards) list += (list.empty() ? "" : ",") + std::to_string(b);
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED,
                "Board " + std::to_string(board_) + " is not in the device's BC list \"" + list +
                    "\"",
                "ERR_DEVICE_NOT_CONNECTED");
  }
}

void CDevice::softReset() {
  std::lock_guard<std::mutex> guard(commandLock_);
  requireLink("ERR_FAILED --> IsDeviceConnectedPassThruConnect()");
  PASSTHRU_MSG rec{};
  // Success needs a single data byte of 1; a failed write, silence and any other answer all end in
  // the same error.
  bool ok = send(CMD_SOFT_RESET) && awaitAnswer(CMD_SOFT_RESET, kShortAnswerMs, rec) &&
            rec.DataSize == 1 && rec.Data[0] == 1;
  if (!ok) J2534_THROW(ERR_FAILED, "Device Reset failed", "ERR_FAILED --> SoftReset()");
}

void CDevice::initSerialBlocksize() {
  std::lock_guard<std::mutex> guard(commandLock_);
  requireLink("ERR_FAILED --> InitSerialBlocksize()");
  // The size travels as one byte, so 256 is sent and compared as 0, while 10 to 255 go unchanged.
  const uint8_t wanted = static_cast<uint8_t>(serialBlockSize_ & 0xFF);
  PASSTHRU_MSG rec{};
  if (!send(CMD_GET_SERIAL_BLOCKSIZE) || !awaitAnswer(CMD_GET_SERIAL_BLOCKSIZE, kShortAnswerMs, rec)) {
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "The box did not answer the serial block size request",
                "ERR_DEVICE_NOT_CONNECTED");
  }
  if (rec.DataSize >= 1 && rec.Data[0] == wanted) return;
  if (!send(CMD_SET_SERIAL_BLOCKSIZE, &wanted, 1) ||
      !awaitAnswer(CMD_SET_SERIAL_BLOCKSIZE, kShortAnswerMs, rec)) {
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "The box did not answer the serial block size request",
                "ERR_DEVICE_NOT_CONNECTED");
  }
  // The link follows only after the box has answered the set command, and it gets the full value,
  // 256 rather than 0.
  link_.setSerialBlocksize(serialBlockSize_);
}

void CDevice::readHardwareInfo() {
  std::lock_guard<std::mutex> guard(commandLock_);
  // The record is kept in hwInfo_; hardwareInfo() later formats its entries from there without
  // asking the link again.
  link_.hardwareInfo(&hwInfo_);
}

std::string CDevice::firmwareVersion() {
  std::lock_guard<std::mutex> guard(commandLock_);
  requireLink("ERR_FAILED --> GetFirmwareVersion()");
  PASSTHRU_MSG rec{};
  if (!send(CMD_GET_FIRMWARE_VERSION) ||
      !awaitAnswer(CMD_GET_FIRMWARE_VERSION, kShortAnswerMs, rec)) {
    J2534_THROW(ERR_FAILED, "Retrieve firmware version from device failed.",
                "ERR_FAILED --> GetFirmwareVersion()");
  }
  // The text ends at the first zero byte, at the length the box reported or at the end of the data
  // buffer, whichever comes first, so it needs no terminator.
  size_t n = std::min<size_t>(rec.DataSize, PASSTHRU_MSG_DATA_SIZE);
  return std::string(reinterpret_cast<const char*>(rec.Data),
                     strnlen(reinterpret_cast<const char*>(rec.Data), n));
}

std::pair<uint16_t, uint16_t> CDevice::usedResources() {
  std::lock_guard<std::mutex> guard(commandLock_);
  requireLink("ERR_FAILED --> GetUsedResources()");
  PASSTHRU_MSG rec{};
  if (!send(CMD_GET_USED_RESOURCES) || !awaitAnswer(CMD_GET_USED_RESOURCES, kShortAnswerMs, rec)) {
    J2534_THROW(ERR_FAILED, "Retrieve used resources from device failed.",
                "ERR_FAILED --> GetUsedResources()");
  }
  // Two 16-bit counts, low byte first: the bytes 34 12 (hex) give 0x1234.
  return {static_cast<uint16_t>(rec.Data[0] | rec.Data[1] << 8),
          static_cast<uint16_t>(rec.Data[2] | rec.Data[3] << 8)};
}

// Returns the box's result byte, or 0 when no link is loaded. A failed write and a silent box both
// throw ERR_TIMEOUT, so a caller can tell a refusal from no answer.
uint8_t CDevice::startProtocol(uint8_t handle, uint32_t connectFlags, bool pinSwitched) {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (!link_.isLoaded()) return 0;
  // Layout: handle in byte 0, connect flags low byte first in bytes 1 to 4, pin switch in byte 5.
  uint8_t payload[6] = {handle, 0, 0, 0, 0, static_cast<uint8_t>(pinSwitched ? 1 : 0)};
  putLe32(payload + 1, connectFlags);
  if (send(CMD_START_PROTOCOL, payload, sizeof payload)) {
    plat::pause(100);
    PASSTHRU_MSG rec{};
    // The request is sent once and only the waiting is repeated, so a slow box gets about 3.1 s in
    // all without seeing a second start.
    for (int wait = 0; wait < 3; ++wait) {
      if (awaitAnswer(CMD_START_PROTOCOL, kProtocolWaitMs, rec)) {
        jtrace("StartProtocol loop: result %d\n", rec.Data[0]);
        return rec.Data[0];
      }
    }
  }
  jtrace("StartProtocol end : result %d\n", 0);
  // A silent box is no refusal: say that it did not answer.
  J2534_THROW(ERR_TIMEOUT, "StartProtocol : No response from Hardware",
              "StartProtocol : No response from Hardware");
}

void CDevice::stopProtocol(uint8_t handle) {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (!link_.isLoaded()) return;
  if (!send(CMD_STOP_PROTOCOL, &handle, 1)) return;
  uint32_t waitMs = kProtocolWaitMs;
  if (closing_) {
    // A close waits for all its stops together no longer than one command
    // time-out: a silent box must not cost a second per channel. The stops
    // are still sent; a live box answers them at once.
    const int32_t left = static_cast<int32_t>(closeDeadline_ - plat::tickMs());
    // The difference is signed, so a passed deadline shows as negative even across a tick wrap:
    // deadline 5000 at tick 4700 leaves 300 ms, at tick 5200 it gives -200 and the wait is
    // skipped.
    if (left <= 0) return;
    waitMs = std::min<uint32_t>(waitMs, static_cast<uint32_t>(left));
  }
  plat::pause(100);
  PASSTHRU_MSG rec{};
  // The result is ignored on purpose: the channel goes away whether or not the box confirms.
  // Waiting still keeps the next command from starting before this one is answered.
  awaitAnswer(CMD_STOP_PROTOCOL, waitMs, rec);
}

void CDevice::beginClose() {
  // Later calls must not move the deadline, or the close would get a fresh allowance each time.
  if (closing_) return;
  closeDeadline_ = plat::tickMs() + kProtocolWaitMs;  // before the flag that publishes it
  closing_ = true;
}

void CDevice::programmingVoltage(uint32_t pin, uint32_t voltage) {
  char text[80];
  // The lambda reads text by reference when it is called, so each rule has to format its message
  // first. It throws, so no code after a refuse() runs.
  auto refuse = [&](uint32_t code) { J2534_THROW(code, "", text); };
  // The rules read the record of the powered pin and the command changes
  // it: both under the command lock, so two threads cannot each power a pin.
  std::lock_guard<std::mutex> guard(commandLock_);
  switch (pin) {
    case 0: case 6: case 9: case 11: case 12: case 13: case 14:
      if (voltage == SHORT_TO_GROUND) {
        std::snprintf(text, sizeof text, "ERR_NOT_SUPPORTED Pin %d SHORT_TO_GROUND", int(pin));
        refuse(ERR_NOT_SUPPORTED);
      }
      if (voltage < 5000) {
        std::snprintf(text, sizeof text, "ERR_NOT_SUPPORTED Pin %d Voltage < 5000", int(pin));
        refuse(ERR_NOT_SUPPORTED);
      }
      // VOLTAGE_OFF is 0xFFFFFFFF in the J2534 API, so it has to leave before the upper limit
      // would refuse it. It also skips the check for a pin in use, so a pin can be switched off
      // while another is powered.
      if (voltage == VOLTAGE_OFF) break;
      if (voltage > 20000) {
        std::snprintf(text, sizeof text, "ERR_NOT_SUPPORTED Pin %d Voltage > 20000", int(pin));
        refuse(ERR_NOT_SUPPORTED);
      }
      // Rounds down to full 100 mV steps: 12345 becomes 12300. It follows the range checks, so the
      // result stays between 5000 and 20000.
      voltage -= voltage % 100;
      // Only a different pin is refused; the pin already powered may be given a new voltage.
      if (programmingPin_ != -1 && programmingPin_ != static_cast<int32_t>(pin)) {
        std::snprintf(text, sizeof text, "ERR_PIN_INVALID Pin %d, Pin %d is in use", int(pin),
                      int(programmingPin_));
        refuse(ERR_PIN_INVALID);
      }
      break;
    case 15:
      // This pin can only be grounded or released, so the voltage range does not apply to it.
      if (voltage != SHORT_TO_GROUND && voltage != VOLTAGE_OFF) {
        std::snprintf(text, sizeof text, "ERR_NOT_SUPPORTED Pin %d Voltage = %d", int(pin),
                      int(voltage));
        refuse(ERR_NOT_SUPPORTED);
      }
      break;
    default:
      std::snprintf(text, sizeof text, "ERR_PIN_INVALID Pin %d", int(pin));
      refuse(ERR_PIN_INVALID);
  }

  // Comes after the argument rules, so a wrong pin or voltage gets its specific code even without
  // a link.
  requireLink("ERR_FAILED --> IsDeviceConnected()");
  uint8_t payload[8];
  putLe32(payload, pin);
  putLe32(payload + 4, voltage);
  PASSTHRU_MSG rec{};
  if (!send(CMD_SET_PROG_VOLTAGE, payload, sizeof payload) ||
      !awaitAnswer(CMD_SET_PROG_VOLTAGE, kShortAnswerMs, rec)) {
    J2534_THROW(ERR_FAILED, "SetProgrammingVoltage : HW not responding",
                "SetProgrammingVoltage : HW not responding");
  }
  // A zero byte is the box's refusal. The pin record is updated only below this point, so after a
  // failure it still names the pin powered before.
  if (rec.Data[0] == 0) {
    J2534_THROW(ERR_FAILED, "SetProgrammingVoltage : HW could not set voltage",
                "SetProgrammingVoltage : HW could not set voltage");
  }
  // Grounding this pin is not recorded, so it neither blocks another pin nor is blocked by one.
  if (pin == 15) return;
  // The record is the powered pin's: switching off another pin leaves it.
  if (voltage != VOLTAGE_OFF) {
    programmingPin_ = static_cast<int32_t>(pin);
  } else if (programmingPin_ == static_cast<int32_t>(pin)) {
    programmingPin_ = -1;
  }
}

// ---------------------------------------------------------------------------
// Device-level IOCTLs

uint32_t CDevice::readValue(uint8_t code) {
  std::lock_guard<std::mutex> guard(commandLock_);
  PASSTHRU_MSG rec{};
  // Dereferences answerEvent_ without a test, as selftest() and traceInfo() do, so
  // retrieveRegPath() must have succeeded before.
  deviceCommand(link_, answers_, *answerEvent_, buildFrame(frame::kDeviceHandle, code), rec,
                kValueAnswerMs, 4);
  return le32(rec.Data);
}

uint32_t CDevice::readVbatt() {
  // readValue() takes commandLock_ itself; this method must not hold it, because std::mutex is not
  // recursive.
  uint32_t mv = readValue(CMD_READ_VBATT);
  // The sum is formed in 64 bits so that a negative offset subtracts properly: 12000 with -200
  // gives 11800. The other two voltage readings carry no offset.
  if (vbattOffset_ != 0) mv = static_cast<uint32_t>(static_cast<int64_t>(mv) + vbattOffset_);
  return mv;
}

uint32_t CDevice::readProgVoltage() { return readValue(CMD_READ_PROG_VOLTAGE); }

uint32_t CDevice::readVbattPin1() { return readValue(CMD_READ_VBATT_PIN_1); }

void CDevice::selftest(uint32_t number, uint8_t* output) {
  std::lock_guard<std::mutex> guard(commandLock_);
  uint8_t payload[4];
  putLe32(payload, number);
  PASSTHRU_MSG rec{};
  deviceCommand(link_, answers_, *answerEvent_,
                buildFrame(frame::kDeviceHandle, CMD_SELFTEST, payload, sizeof payload), rec,
                kSelftestMs, 0);
  // The whole data area is copied whatever length the box reported, so output must hold
  // PASSTHRU_MSG_DATA_SIZE bytes.
  std::memcpy(output, rec.Data, PASSTHRU_MSG_DATA_SIZE);
}

void CDevice::traceInfo(char* output) {
  std::lock_guard<std::mutex> guard(commandLock_);
  PASSTHRU_MSG rec{};
  deviceCommand(link_, answers_, *answerEvent_, buildFrame(frame::kDeviceHandle, CMD_GET_TRACE_INFO),
                rec, kValueAnswerMs, 0);
  // The first byte is passed on as it came. When it is zero, it is all that is written, and it
  // also ends the text.
  output[0] = static_cast<char>(rec.Data[0]);
  if (rec.Data[0] == 0) return;
  // The caller's buffer has no size argument: like every other text output
  // it holds 80 bytes, so the box's text is cut to 79 characters in all.
  size_t size = std::min<size_t>(rec.DataSize, PASSTHRU_MSG_DATA_SIZE);
  // Without the test for size > 1, an empty answer would make size - 1 wrap to a huge length.
  size_t n = size > 1 ? strnlen(reinterpret_cast<const char*>(rec.Data + 1), size - 1) : 0;
  // One leading byte, at most 78 of text and the terminator make exactly 80.
  n = std::min<size_t>(n, kTextOutput - 2);
  std::memcpy(output + 1, rec.Data + 1, n);
  output[1 + n] = '\0';
}

void CDevice::hardwareInfo(uint32_t item, char* output) {
  auto fail = [](const char* text) { J2534_THROW(ERR_FAILED, text, text); };
  std::string text;
  char number[16];
  switch (item) {
    case 0:
      // A zero number or an empty name means the entry was never filled in and is reported as
      // ERR_FAILED; fail() throws, so no case continues after it.
      if (hwInfo_.serialNumber == 0) fail("Invalid Serialnumber");
      // Padded with zeros to at least eight digits: 4711 becomes "00004711". The production date
      // is padded to four in the same way.
      std::snprintf(number, sizeof number, "%08lu", static_cast<unsigned long>(hwInfo_.serialNumber));
      text = number;
      break;
    case 1:
      text = fixedText(hwInfo_.name1, sizeof hwInfo_.name1);
      if (text.empty()) fail("Invalid HardwareName Entry");
      break;
    case 2:
      text = fixedText(hwInfo_.name2, sizeof hwInfo_.name2);
      if (text.empty()) fail("Invalid Manufaturer Entry");
      break;
    case 3:
      if (hwInfo_.productionDate == 0) fail("Invalid Production Date");
      std::snprintf(number, sizeof number, "%04lu", static_cast<unsigned long>(hwInfo_.productionDate));
      text = number;
      break;
    case 4:
      switch (link_.kind()) {
        case CCommInterface::kRS232: text = "RS232"; break;
        case CCommInterface::kUSB: text = "USB"; break;
        case CCommInterface::kDEFAULT: text = "DEFAULT"; break;
        default: return;  // other kinds write nothing
      }
      break;
    default:
      // An unknown item is answered with a text, not an error, so the caller sees success.
      text = "invalid request";
  }
  // The extra byte copies the terminator. Nothing is written to output before this point, so a
  // failed request leaves it unchanged.
  std::memcpy(output, text.c_str(), text.size() + 1);
}

bool CDevice::firmwareFileVersion(char* buffer) {
  // Held although no frame is sent from here, so this link call does not overlap a command in
  // progress.
  std::lock_guard<std::mutex> guard(commandLock_);
  return link_.firmwareFileVersion(keyPath_, buffer);
}
