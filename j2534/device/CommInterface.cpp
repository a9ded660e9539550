/*
 * Loads a data link layer library at run time and forwards the calls for one connection to its
 * functions. bind() chooses the link from the registry and the device name, loads the library and
 * fetches its entry points; init() then opens the connection and fills the handle that later calls
 * pass along, until deinit() ends it. Entry points that are not bound are null, and the forwarding
 * methods test for that. One mutex covers writing and withdrawing, another reading and the test
 * for a lost box; unload() takes both before it clears the entry points.
 */
#include "device/CommInterface.h"

#include "device/NameSelection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/ErrorException.h"
#include "j2534.h"
#include "platform/registry.h"

namespace {

// The user text of a failed bind unless failBind() is given another; the details go to the trace
// text.
constexpr const char* kCreateFailed = "create device instance failed";
constexpr size_t kMaxRegText = 260;

// The parameter type unsigned char matters: std::toupper is undefined for the negative values a
// plain char can have.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct InterfaceName {
  const char* text;
  uint32_t mode;
};
// bind() compares these names with the registry text in upper case, so an entry must be written in
// capitals to be found.
constexpr InterfaceName kInterfaces[] = {
    {"AUTOMATIC", CCommInterface::kAUTOMATIC}, {"RS232", CCommInterface::kRS232},
    {"USB", CCommInterface::kUSB},             {"DEFAULT", CCommInterface::kDEFAULT},
    {"ETH", CCommInterface::kETH},
};

[[noreturn]] void failBind(const std::string& traceText,
                           const std::string& userText = kCreateFailed) {
  J2534_THROW(ERR_FAILED, userText, traceText);
}

std::string errNumText(const char* what, int number) {
  char text[160];
  std::snprintf(text, sizeof text, "%s --> ErrNum: %d", what, number);
  return text;
}

// A registry text value cut to the size the library reads, or nothing.
std::optional<std::string> readText(const plat::reg::Key& key, const char* name) {
  auto text = key.getString(name);
  // A text of 300 characters is cut to 259, which leaves room for a terminator within 260.
  if (text && text->size() >= kMaxRegText) text->resize(kMaxRegText - 1);
  return text;
}

}  // namespace

CCommInterface::CCommInterface() = default;

// Unloads without calling Deinit, so an open connection has to be ended with deinit() beforehand.
CCommInterface::~CCommInterface() { unload(); }

void CCommInterface::setOwnModulePath(std::string path) { ownModulePath_ = std::move(path); }

void CCommInterface::setModulesPath(std::string path) { modulesPath_ = std::move(path); }

bool CCommInterface::isLoaded() const { return library_.loaded(); }

// The pointers lead into the library's code and must be gone before it is unmapped. A new entry
// point has to be added here too.
void CCommInterface::clearEntryPoints() {
  init_ = nullptr;
  deinit_ = nullptr;
  write_ = nullptr;
  read_ = nullptr;
  getEvent_ = nullptr;
  getOccupiedTxBuffer_ = nullptr;
  getRxStatus_ = nullptr;
  setSerialBlocksize_ = nullptr;
  getFirmwareFileVersion_ = nullptr;
  getHwSwInfo_ = nullptr;
  findDevice_ = nullptr;
  showBalloon_ = nullptr;
  withdrawTx_ = nullptr;
  isConnectionLost_ = nullptr;
  getErrorText_ = nullptr;
  getInputHandle_ = nullptr;
}

// Rule P: a library registered in folder D is taken from the J2534 library's
// own folder O instead when O is exactly one "+..." sub-folder below D (a
// variant installation beside the standard one). Folders compare without
// regard to case; the path loaded keeps its case.
static std::string libraryPath(const std::string& value, const std::string& ownModulePath) {
  size_t cut = value.find_last_of('/');
  std::string folder = cut == std::string::npos ? std::string() : value.substr(0, cut + 1);
  std::string file = cut == std::string::npos ? value : value.substr(cut + 1);
  size_t ownCut = ownModulePath.find_last_of('/');
  // Without a known folder of its own the library keeps the registered path.
  if (ownCut == std::string::npos) return value;
  std::string own = ownModulePath.substr(0, ownCut + 1);
  std::string d = lower(folder);
  std::string o = lower(own);
  // With value "/opt/d/link.so" and own path "/opt/d/+v2/j2534.so", the rest is "+v2/" and the
  // result "/opt/d/+v2/link.so". A rest of "+v2/x/" has two slashes and keeps the registered path.
  if (o != d && o.compare(0, d.size(), d) == 0) {
    std::string rest = o.substr(d.size());
    if (!rest.empty() && rest.front() == '+' && std::count(rest.begin(), rest.end(), '/') == 1) {
      return own + file;
    }
  }
  return value;
}

// Any failure is thrown as ERR_FAILED. A library that was loaded but lacks a required function is
// unloaded before the throw.
void CCommInterface::bind(const std::string& keyPath, const char* pName) {
  // Drops the library, handle and device name of an earlier bind, so nothing of it survives a
  // failure below.
  unload();
  std::optional<plat::reg::Key> parameter;
  try {
    // A missing device key and a missing "Parameter" key both leave the optional empty and end in
    // the same refusal.
    if (auto device = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath)) {
      parameter = device->openSub("Parameter");
    }
  } catch (const plat::reg::RegistryError& e) {
    failBind(std::string("retrieve data link layer name from registry failed: ") + e.what());
  }
  if (!parameter) failBind("retrieve data link layer name from registry failed");

  // Interface from the registry, then pName overrides it.
  uint32_t mode = kRS232;
  std::optional<std::string> rs232Name, usbName, genericName;
  try {
    if (auto text = readText(*parameter, "Interface")) {
      std::string wanted = upper(*text);
      auto it = std::find_if(std::begin(kInterfaces), std::end(kInterfaces),
                             [&](const InterfaceName& i) { return wanted == i.text; });
      // Throws a CErrorException, which the RegistryError handler below does not catch.
      if (it == std::end(kInterfaces)) failBind("wrong registry value for interface");
      mode = it->mode;
    }

    const NameSelection selected = selectByName(pName, mode);
    mode = selected.mode;
    deviceName_ = selected.deviceName;

    // Each link the mode may use needs its name in the registry, even if the other one is chosen
    // in the end. The loads below rely on this when they dereference the names.
    if (mode & kRS232) {
      rs232Name = readText(*parameter, "Data Link Layer RS232");
      if (!rs232Name) failBind("retrieve data link layer name for RS232 from registry failed");
    }
    if (mode & kUSB) {
      usbName = readText(*parameter, "Data Link Layer USB");
      if (!usbName) failBind("retrieve data link layer name for USB from registry failed");
    }
    if (mode == kDEFAULT || mode == kETH) {
      genericName = readText(*parameter, "Data Link Layer");
      if (!genericName) failBind("retrieve data link layer name from registry failed");
    }
  } catch (const plat::reg::RegistryError& e) {
    failBind(std::string("retrieve data link layer name from registry failed: ") + e.what());
  }

  // Has to precede the first load to have an effect on it.
  if (!modulesPath_.empty()) plat::setSearchDirectory(modulesPath_);

  // Takes the function type from the member passed in, so pointer and type cannot drift apart.
  auto require = [this](auto& entry, const char* name) {
    using Fn = std::remove_reference_t<decltype(entry)>;
    entry = library_.function<Fn>(name);
    if (entry == nullptr) {
      // The error number is saved before the unload, which could change it.
      int number = library_.errorNumber();
      clearEntryPoints();
      library_.unload();
      char what[96];
      std::snprintf(what, sizeof what, "get procedure address for \"%s\" in data link layer failed",
                    name);
      failBind(errNumText(what, number));
    }
  };

  bool bound = false;
  if (mode & kUSB) {
    library_ = plat::Library::load(libraryPath(*usbName, ownModulePath_));
    // With USB as the only link a missing library is final; otherwise the bind goes on to the next
    // link.
    if (!library_.loaded() && mode == kUSB) {
      failBind(errNumText("load data link layer failed", library_.errorNumber()));
    }
    if (library_.loaded()) {
      findDevice_ = library_.function<FindDeviceFn>("FindDevice");
      showBalloon_ = library_.function<ShowBalloonFn>("ShowBalloon");
      require(init_, "Init");
      require(deinit_, "Deinit");
      // With USB alone no box is looked for here; init() will find out whether one answers. A mode
      // with an alternative has to know now.
      if (mode == kUSB) {
        kind_ = kUSB;
        bound = true;
      } else {
        int32_t result;
        if (findDevice_ != nullptr) {
          result = static_cast<int32_t>(findDevice_(keyPath.c_str(), deviceName_.c_str()));
        } else {
          // Without FindDevice a trial Init serves as the search. Only a connection that was
          // really opened is closed again.
          uint32_t probe = 0;
          result = init_(&probe, keyPath.c_str(), deviceName_.empty() ? nullptr : deviceName_.c_str(), 0);
          if (result == 0) deinit_(probe);
        }
        if (result == 0) {
          kind_ = kUSB;
          bound = true;
        } else {
          // Pointers first, then the library, so that none is left pointing into unmapped code.
          clearEntryPoints();
          library_.unload();
          // Together with the denied access below, this ends the bind; other results fall through
          // to the next link.
          if (result == kBootloaderTooOld) {
            failBind("Tessel+ KV Bootloader is less then 1.03", "Device Bootloader have to be updated!");
          }
          // A box is attached that this user may not open: falling back to
          // the serial link would hide why it is not used.
          if (result == kAccessDenied) failBind(kAccessDeniedText, kAccessDeniedText);
        }
      }
    }
  }

  // Entered for a mode without USB, or when the USB attempt found no library or no box.
  if (!bound) {
    kind_ = mode;
    const std::string& value = (mode & kRS232) ? *rs232Name : *genericName;
    library_ = plat::Library::load(libraryPath(value, ownModulePath_));
    if (!library_.loaded()) {
      int number = library_.errorNumber();
      kind_ = 0;
      failBind(errNumText("load data link layer failed", number));
    }
    require(init_, "Init");
    require(deinit_, "Deinit");
  }

  // Common to both paths. If one is missing, require() unloads the library and throws.
  require(write_, "Write");
  require(read_, "Read");
  require(getEvent_, "GetEvent");
  require(getOccupiedTxBuffer_, "GetOccupiedTxBuffer");
  require(getRxStatus_, "GetRxStatus");
  require(setSerialBlocksize_, "SetSerialBlocksize");
  require(getFirmwareFileVersion_, "GetFirmwareFileVersion");
  require(getHwSwInfo_, "GetHwSwInfo");
  // A null result is accepted from here on, as the callers of these functions test for it.
  withdrawTx_ = library_.function<WithdrawTxFn>("WithdrawTx");
  // Optional: a link library without it never reports a lost box itself.
  isConnectionLost_ = library_.function<IsConnectionLostFn>("IsConnectionLost");
  getErrorText_ = library_.function<GetErrorTextFn>("GetErrorText");
  getInputHandle_ = library_.function<GetInputHandleFn>("GetInputHandle");
}

// Needs a successful bind() first. An empty device name is passed to the library as a null
// pointer.
void CCommInterface::init(const std::string& keyPath) {
  if (!library_.loaded() || init_ == nullptr) {
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, "Datalinklayer not loaded", "Datalinklayer not loaded");
  }
  int result = init_(&handle_, keyPath.c_str(), deviceName_.empty() ? nullptr : deviceName_.c_str(), 0);
  if (result != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Init from data link layer returned with %d", result);
    // Never an empty text: a box whose bootloader is too old can only be
    // fixed by the user; otherwise the link library says what failed (the
    // address and port it could not reach, the device it could not open).
    std::string user = result == kBootloaderTooOld ? "Device Bootloader have to be updated!"
                       : result == kAccessDenied   ? kAccessDeniedText
                                                   : "";
    if (user.empty()) {
      char detail[80] = "";
      // If the library has no text to offer, the line with the number from Init serves as user
      // text; the trace gets that line in every case.
      if (getErrorText_ != nullptr && getErrorText_(handle_, detail, sizeof detail) != 0) {
        user = std::string("Box not reachable: ") + detail;
      } else {
        user = text;
      }
    }
    J2534_THROW(ERR_DEVICE_NOT_CONNECTED, user, text);
  }
}

// Does nothing without a loaded library, so it may be called after a failed bind.
void CCommInterface::deinit() {
  if (!library_.loaded() || deinit_ == nullptr) return;
  deinit_(handle_);
  // Connection identifiers are reused by the link library: a stale one must
  // never reach a later Deinit, where it could end another device's link.
  handle_ = 0;
}

uint32_t CCommInterface::write(const uint8_t* buffer, uint32_t length) {
  // Held during the whole library call, so unload() waits for a write in progress. Reading has its
  // own lock and can run at the same time.
  std::lock_guard<std::mutex> guard(writeLock_);
  return write_ != nullptr ? write_(handle_, buffer, length) : 0;
}

uint32_t CCommInterface::read(uint8_t* buffer, uint32_t length) {
  std::lock_guard<std::mutex> guard(readLock_);
  return read_ != nullptr ? read_(handle_, buffer, length) : 0;
}

uint32_t CCommInterface::event() { return getEvent_ != nullptr ? getEvent_(handle_) : 0; }

uint32_t CCommInterface::inputHandle() {
  return getInputHandle_ != nullptr ? getInputHandle_(handle_) : 0;
}

bool CCommInterface::lost() {
  // Shares the lock of read(), so it waits while a read is running.
  std::lock_guard<std::mutex> guard(readLock_);
  return isConnectionLost_ != nullptr && isConnectionLost_(handle_) != 0;
}

void CCommInterface::setSerialBlocksize(uint32_t size) {
  if (setSerialBlocksize_ != nullptr) setSerialBlocksize_(handle_, size);
}

void CCommInterface::withdrawTx() {
  // Shares the lock of write(), so it cannot overlap with one.
  std::lock_guard<std::mutex> guard(writeLock_);
  if (withdrawTx_ != nullptr) withdrawTx_(handle_);
}

bool CCommInterface::firmwareFileVersion(const std::string& keyPath, char* buffer) {
  return getFirmwareFileVersion_ != nullptr &&
         getFirmwareFileVersion_(handle_, keyPath.c_str(), buffer) != 0;
}

void CCommInterface::hardwareInfo(HwSwInfo* record) {
  if (getHwSwInfo_ != nullptr) {
    getHwSwInfo_(handle_, record);
  } else {
    // Gives the caller a record of zeros instead of whatever was in its memory.
    std::memset(record, 0, sizeof *record);
  }
}

void CCommInterface::unload() {
  {
    // Waits for running reads and writes. Once the locks are released, later ones find null
    // pointers and return 0, so the library can be unloaded outside the locks.
    std::lock_guard<std::mutex> w(writeLock_);
    std::lock_guard<std::mutex> r(readLock_);
    clearEntryPoints();
  }
  library_.unload();
  handle_ = 0;
  kind_ = 0;
  // The two configured paths are kept, because bind() calls this first and needs them afterwards.
  deviceName_.clear();
}

// Takes no locks, unlike unload(), so it does not wait for a thread still inside a library call;
// that thread's code remains mapped.
void CCommInterface::abandon() {
  clearEntryPoints();
  // Deliberately never freed: the library's code must stay mapped.
  static_cast<void>(new plat::Library(std::move(library_)));
  handle_ = 0;
  kind_ = 0;
}
