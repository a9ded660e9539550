// The file objects: one control table per device class, path dispatch and
// the sharing of one DeviceCore among the opens of a box.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "device_core.h"
#include "driver/tkvusb.h"

namespace tkv {

namespace {

constexpr std::string_view kBootPortPath = "\\\\.\\KvBootPort";
constexpr uint16_t kBootloaderProduct = 0xF009;

// Bytes pass through unsigned char because std::tolower accepts no negative value other than EOF.
// The result is both the form paths are compared in and the key of g_cores, so two spellings of a
// path share one box.
std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// NT status to the code GetLastError() reports.
struct StatusMap {
  uint32_t status;
  uint32_t error;
};
constexpr StatusMap kStatusMap[] = {
    {status::kSuccess, kErrorSuccess},
    {status::kUnsuccessful, kErrorGenFailure},
    {status::kInvalidHandle, kErrorInvalidHandle},
    {status::kInvalidParameter, kErrorInvalidParameter},
    {status::kDeviceNotConnected, kErrorDeviceNotConnected},
    {status::kCancelled, kErrorOperationAborted},
    {status::kIoTimeout, kErrorSemTimeout},
};

// A linear search of kStatusMap; a status absent from the table comes out as kErrorGenFailure, so
// a new status needs its own row to be told apart.
uint32_t win32Error(uint32_t st) {
  for (const auto& m : kStatusMap)
    if (m.status == st) return m.error;
  return kErrorGenFailure;
}

IoResult complete(Completion c) {
  return {c.status == status::kSuccess, c.information, win32Error(c.status)};
}

struct Request {
  uint8_t* in;
  uint32_t inLen;
  uint8_t* out;
  uint32_t outLen;
};

// Decimal serial number text to a number; leading blanks are skipped and the
// conversion stops at the first non-digit (an empty text gives 0). More than
// 32 bits is invalid.
bool serialNumber(const std::string& text, uint32_t* value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // 64 bits leave room for the step that goes over: after 429496729 the digit 6 gives
    // 4294967296, which is refused before another multiplication can happen.
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class File;
using Handler = Completion (File::*)(Request&);
struct ControlEntry {
  uint32_t code;
  Handler handler;
};

// One open of a box. Reads and writes go straight to the shared DeviceCore, while control() picks
// a handler from the table chosen at open, so one class serves the three interface classes and the
// bootloader device.
class File final : public DeviceFile {
 public:
  File(std::shared_ptr<DeviceCore> core, std::span<const ControlEntry> table, CallerBits bits)
      : core_(std::move(core)), table_(table), bits_(bits) {}
  // The address of this file is the owner key of its data event, so the entry must go before
  // another File can reuse the address. core_ is still held here, as members are destroyed after
  // the body.
  ~File() override { core_->releaseDataEvent(this); }

  IoResult read(void* buf, uint32_t n) override {
    if (core_->gone()) return complete({status::kDeviceNotConnected, 0});
    if (n > 0 && buf == nullptr) return complete({status::kInvalidParameter, 0});
    return complete(core_->read(static_cast<uint8_t*>(buf), n));
  }

  IoResult write(const void* data, uint32_t n) override {
    if (core_->gone()) return complete({status::kDeviceNotConnected, 0});
    if (n > 0 && data == nullptr) return complete({status::kInvalidParameter, 0});
    return complete(core_->write(static_cast<const uint8_t*>(data), n));
  }

  IoResult control(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen) override {
    if (core_->gone()) return complete({status::kDeviceNotConnected, 0});
    // A missing buffer counts as an empty one, except where kind 1 reads
    // "no buffer, length 4" as a request of its own.
    Request r{static_cast<uint8_t*>(in), inLen, static_cast<uint8_t*>(out), out ? outLen : 0};
    // Handlers that read r.in without testing it rely on the length, so a null input must arrive
    // as length 0; kind1SetDataEvent tests the pointer itself.
    if (code != kIoctlKind1SetDataEvent && !in) r.inLen = 0;
    for (const auto& e : table_)
      if (e.code == code) return complete((this->*e.handler)(r));
    // Unknown codes go to the spare queue, which fails them.
    return complete({status::kInvalidParameter, 0});
  }

  // ---- handlers (class C; A and B and the bootloader device reuse them) ----

  // Event handle: 4 bytes, or 8 from a 64-bit caller.
  bool eventHandle(const Request& r, uint32_t* handle) const {
    if (r.inLen == 4) {
      *handle = get32(r.in);
      return true;
    }
    if (r.inLen == 8 && bits_ == CallerBits::Bits64) {
      // From a 32-bit caller 8 bytes are refused. The cap matters: plain truncation of 0x100000000
      // would give 0, which releases the event instead of failing.
      uint64_t h;
      std::memcpy(&h, r.in, 8);
      // Handles are 32-bit values; anything above cannot be one.
      *handle = h > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(h);
      return true;
    }
    return false;
  }

  Completion setDataEvent(Request& r) {
    uint32_t h;
    if (!eventHandle(r, &h)) return {status::kInvalidParameter, 0};
    // The count is 8 for a 4-byte handle as well, and also when the core refuses the handle.
    return {core_->setDataEvent(this, h), 8};
  }

  Completion present(Request&) { return {status::kSuccess, 0}; }

  Completion serial(Request& r) {
    if (r.outLen != 4) return {status::kInvalidParameter, 0};
    uint32_t v = 0;
    // A serial number above 32 bits fails with count 4 and leaves r.out untouched; kind1Serial
    // reports 0 in the same case.
    if (!serialNumber(core_->info().serial, &v)) return {status::kInvalidParameter, 4};
    std::memcpy(r.out, &v, 4);
    return {status::kSuccess, 4};
  }

  Completion readerControl(Request& r) {
    if (r.inLen != 4) return {status::kInvalidParameter, 0};
    bool run = get32(r.in) != 0;
    return {core_->setReader(run), run ? 1u : 2u};
  }

  Completion setMonitorEvent(Request& r) {
    uint32_t h;
    if (!eventHandle(r, &h)) return {status::kInvalidParameter, 0};
    return {core_->setMonitorEvent(h), 8};
  }

  Completion readMonitor(Request& r) {
    if (r.outLen == 0) return {status::kInvalidParameter, 0};
    return core_->readMonitor(r.out, r.outLen);
  }

  Completion monitorFree(Request& r) {
    if (r.outLen != 4) return {status::kInvalidParameter, 0};
    uint32_t v = core_->monitorFree();
    std::memcpy(r.out, &v, 4);
    return {status::kSuccess, 4};
  }

  // Kind 1 (neither I/O): the input buffer carries the handle, or is absent
  // with length 4 to take the event back; the serial number is answered
  // into the input buffer.
  Completion kind1SetDataEvent(Request& r) {
    if (r.inLen != 4) return {status::kInvalidParameter, 0};
    // control() leaves the length alone for this code, so a null input with length 4 gets here and
    // becomes handle 0, which releases this file's event.
    return {core_->setDataEvent(this, r.in ? get32(r.in) : 0), 0};
  }

  Completion kind1Serial(Request& r) {
    if (r.inLen < 4) return {status::kInvalidParameter, 0};
    uint32_t v = 0;
    if (!serialNumber(core_->info().serial, &v)) return {status::kInvalidParameter, 0};
    std::memcpy(r.in, &v, 4);
    return {status::kSuccess, 4};
  }

  // Bootloader device: a block of kBootBlockSize bytes whose bytes 0 ... 7+L
  // go to the box as one transfer; the data event handle rides at its end.
  Completion bootSendBlock(Request& r) {
    if (r.inLen != kBootBlockSize || r.outLen < 4) return {status::kInvalidParameter, 0};
    uint16_t payload = static_cast<uint16_t>(r.in[4] | (r.in[5] << 8));
    uint32_t handle = get32(r.in + kBootBlockSize - 4);
    // Registration comes before the write, so a refused handle ends the request with nothing sent.
    // Zero keeps the event registered earlier, whereas setDataEvent takes it as a release.
    if (handle != 0) {
      uint32_t st = core_->setDataEvent(this, handle);
      if (st != status::kSuccess) return {st, 0};
    }
    Completion c = core_->write(r.in, 8u + payload);
    if (c.status != status::kSuccess) return {c.status, 0};
    std::memcpy(r.out, &c.information, 4);
    return {status::kSuccess, 4};
  }

  Completion bootFetchAnswer(Request& r) {
    // The input must be at least 2 bytes long, but its content is not used; the answer comes from
    // the same core read as an ordinary read().
    if (r.inLen < 2 || r.outLen == 0) return {status::kInvalidParameter, 0};
    return core_->read(r.out, r.outLen);
  }

 private:
  std::shared_ptr<DeviceCore> core_;
  std::span<const ControlEntry> table_;
  CallerBits bits_;
};

constexpr ControlEntry kClassCTable[] = {
    {kIoctlSetDataEvent, &File::setDataEvent},
    {kIoctlPresent, &File::present},
    {kIoctlSerialNumber, &File::serial},
    {kIoctlReaderControl, &File::readerControl},
    {kIoctlSetMonitorEvent, &File::setMonitorEvent},
    {kIoctlReadMonitor, &File::readMonitor},
    {kIoctlMonitorFree, &File::monitorFree},
};

constexpr ControlEntry kClassATable[] = {
    {kIoctlSetDataEvent, &File::setDataEvent},
    {kIoctlPresent, &File::present},
    {kIoctlSerialNumber, &File::serial},
};

constexpr ControlEntry kClassBTable[] = {
    {kIoctlKind1SetDataEvent, &File::kind1SetDataEvent},
    {kIoctlKind1Present, &File::present},
    {kIoctlKind1SerialNumber, &File::kind1Serial},
};

constexpr ControlEntry kBootPortTable[] = {
    {kIoctlBootSetEvent, &File::setDataEvent},
    {kIoctlBootSendBlock, &File::bootSendBlock},
    {kIoctlBootFetchAnswer, &File::bootFetchAnswer},
};

struct ClassTable {
  std::string_view interfaceClass;
  std::span<const ControlEntry> table;
};
const ClassTable kClassTables[] = {
    {plat::dev::kClassC, kClassCTable},
    {plat::dev::kClassA, kClassATable},
    {plat::dev::kClassB, kClassBTable},
};

// Opened boxes of this process, by lower-case path.
std::mutex g_coresMutex;
// Weak references: the open files own the box, and the last one to go closes it. An expired entry
// stays until the same path is opened successfully again.
std::map<std::string, std::weak_ptr<DeviceCore>> g_cores;

uint32_t openError(plat::dev::UsbStatus s) {
  switch (s) {
    case plat::dev::UsbStatus::Busy:
    case plat::dev::UsbStatus::AccessDenied: return kErrorAccessDenied;
    case plat::dev::UsbStatus::Gone: return kErrorDeviceNotConnected;
    case plat::dev::UsbStatus::NotFound: return kErrorFileNotFound;
    default: return kErrorGenFailure;
  }
}

// The lock covers both look-up and opening, so two threads opening the same path at once get one
// core rather than two rival opens of the device. On a failed open null is returned, *error is set
// and the map is unchanged.
std::shared_ptr<DeviceCore> coreFor(const std::string& key, const plat::dev::DeviceInfo& info,
                                    uint32_t* error) {
  std::lock_guard<std::mutex> lock(g_coresMutex);
  if (auto it = g_cores.find(key); it != g_cores.end()) {
    // A core whose box is gone is passed over; files still holding it keep it, while a newly
    // opened core takes over the map entry.
    if (auto core = it->second.lock(); core && !core->gone()) return core;
  }
  plat::dev::UsbStatus why = plat::dev::UsbStatus::NotFound;
  auto dev = plat::dev::UsbDevice::open(info, &why);
  if (!dev) {
    *error = openError(why);
    return nullptr;
  }
  auto core = std::make_shared<DeviceCore>(std::move(dev));
  g_cores[key] = core;
  return core;
}

std::unique_ptr<DeviceFile> open(std::string_view path, uint32_t* error, CallerBits bits) {
  std::string key = lower(path);
  if (key == lower(kBootPortPath)) {
    for (const auto& d : plat::dev::enumerate()) {
      // With several bootloader boxes attached the first one enumerated is taken; if it cannot be
      // opened, the others are not tried.
      if (d.vendorId != plat::dev::makerVendorId() || d.productId != kBootloaderProduct) continue;
      auto core = coreFor(key, d, error);
      if (!core) return nullptr;
      return std::make_unique<File>(core, kBootPortTable, bits);
    }
    *error = kErrorFileNotFound;
    return nullptr;
  }
  for (const auto& d : plat::dev::enumerate()) {
    if (d.interfacePath.empty() || lower(d.interfacePath) != key) continue;
    for (const auto& ct : kClassTables) {
      // A device whose class matches no table is passed by, and the search ends in
      // kErrorFileNotFound unless another device has the same path.
      if (lower(ct.interfaceClass) != lower(d.interfaceClass)) continue;
      auto core = coreFor(key, d, error);
      if (!core) return nullptr;
      return std::make_unique<File>(core, ct.table, bits);
    }
  }
  *error = kErrorFileNotFound;
  return nullptr;
}

}  // namespace

// Exceptions stop here: they become an error code and a null result. A null error pointer is
// redirected to a local so that the code below can store without testing.
std::unique_ptr<DeviceFile> createFile(std::string_view path, uint32_t* error, CallerBits bits) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = kErrorSuccess;
  try {
    return open(path, error, bits);
  } catch (const std::bad_alloc&) {
    *error = kErrorNotEnoughMemory;
  } catch (...) {
    *error = kErrorGenFailure;
  }
  return nullptr;
}

}  // namespace tkv
