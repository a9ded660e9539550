// libusb backend: real boxes. Devices of the maker's vendor id are opened
// briefly during enumeration to read their serial number string; others are
// listed by bus location only.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "posix/devices/backends.h"

#ifdef QUARVO_HAVE_LIBUSB
#include <libusb.h>
#endif

namespace plat::dev::backend {

#ifndef QUARVO_HAVE_LIBUSB

// Without libusb in the build the list is empty and each open reports NotFound, so both functions
// link either way.
std::vector<DeviceInfo> enumerateLibUsb() { return {}; }
std::unique_ptr<UsbDevice> openLibUsb(const DeviceInfo&, UsbStatus* why) {
  if (why) *why = UsbStatus::NotFound;
  return nullptr;
}

#else

namespace {

// Which driver class a box of the maker exposes, by product id.
struct ProductClass {
  uint16_t product;
  std::string_view interfaceClass;
};
// A product missing here is still listed by enumerateLibUsb, but without an interface class or
// path.
constexpr ProductClass kProductClasses[] = {
    {0x0003, kClassA}, {0x000D, kClassA}, {0x0004, kClassC}, {0x0008, kClassC}};

// The first matching row wins, so 0x000D gives kClassA. An unlisted product gives an empty view,
// which the caller has to test.
std::string_view classOf(uint16_t product) {
  for (const auto& pc : kProductClasses)
    if (pc.product == product) return pc.interfaceClass;
  return {};
}

// libusb runs an event thread and keeps descriptors open from libusb_init to
// libusb_exit. This code lives in modules that are loaded and unloaded at run
// time (linkusb.so is freed at every close), so the context must end with its
// last user: the module's own reference goes at unload (a static destructor)
// and every opened device holds one until it is closed. A thread left behind
// would run on unmapped code.
class Context {
 public:
  Context() {
    // A failed init leaves ctx_ null; get() passes that on, and the destructor then skips
    // libusb_exit.
    if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
  }
  ~Context() {
    if (ctx_) libusb_exit(ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return ctx_; }

 private:
  libusb_context* ctx_ = nullptr;
};

// Hands out a counted reference to the shared context, which is created on first use. The mutex
// keeps two threads from creating it at once.
std::shared_ptr<Context> context() {
  static std::mutex mutex;
  static std::shared_ptr<Context> moduleReference;
  std::lock_guard<std::mutex> lock(mutex);
  // A context whose init failed is replaced on the next call, so one failure does not last for the
  // life of the module.
  if (!moduleReference || !moduleReference->get()) moduleReference = std::make_shared<Context>();
  return moduleReference->get() ? moduleReference : nullptr;
}

// Builds the text that openLibUsb later compares to find the same device again, so both sides
// depend on this one format. Bus 1 with ports 2 and 4 gives "1-2.4". With no port numbers, or an
// error, the device address follows the dash: "1-5" for address 5.
std::string locationOf(libusb_device* dev) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string loc = std::to_string(libusb_get_bus_number(dev)) + "-";
  for (int i = 0; i < n; ++i) loc += (i ? "." : "") + std::to_string(ports[i]);
  if (n <= 0) loc += std::to_string(libusb_get_device_address(dev));
  return loc;
}

// Gives an empty string when the device has no serial number, cannot be opened or fails the read.
// *denied is written only when the open fails, and becomes true just for refused access.
std::string serialOf(libusb_device* dev, const libusb_device_descriptor& dd, bool* denied) {
  if (dd.iSerialNumber == 0) return {};
  libusb_device_handle* h = nullptr;
  if (const int rc = libusb_open(dev, &h); rc != 0) {
    *denied = rc == LIBUSB_ERROR_ACCESS;
    return {};
  }
  unsigned char text[128] = {};
  int n = libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text - 1);
  libusb_close(h);
  return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : std::string();
}

// Codes without a case here, such as an I/O error or an overflow, end as Error. NO_DEVICE becomes
// Gone, which note() latches.
UsbStatus statusOf(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS: return UsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::Timeout;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::Gone;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::AccessDenied;
    case LIBUSB_ERROR_BUSY: return UsbStatus::Busy;
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NotFound;
    default: return UsbStatus::Error;
  }
}

// libusb reads 0 as no time limit, so 0xFFFFFFFF (wait forever) maps to 0 and a real 0 is raised
// to 1 ms; passed on as it is, it would block without end. 250 stays 250.
unsigned toLibUsbTimeout(uint32_t ms) { return ms == 0xFFFFFFFFu ? 0u : std::max(ms, 1u); }

// Owns an open handle with one claimed interface. Bulk-out is a plain blocking call, while bulk-in
// is built so that setInPipe can cancel it from another thread.
class LibUsbDevice final : public UsbDevice {
 public:
  LibUsbDevice(std::shared_ptr<Context> ctx, DeviceInfo info, libusb_device_handle* h, int iface,
               uint8_t in, uint8_t out)
      : ctx_(std::move(ctx)), info_(std::move(info)), h_(h), iface_(iface), in_(in), out_(out) {}
  ~LibUsbDevice() override {
    // The interface is given back while the handle is still open, and the handle is closed before
    // ctx_ drops its reference, which may be the last one.
    libusb_release_interface(h_, iface_);
    libusb_close(h_);
  }
  const DeviceInfo& info() const override { return info_; }

  UsbStatus bulkOut(const uint8_t* data, size_t n, size_t* written, uint32_t timeoutMs) override {
    int done = 0;
    // Part of the data can go out before a time-out, so *written is set from done on failure too.
    int rc = libusb_bulk_transfer(h_, out_, const_cast<uint8_t*>(data), static_cast<int>(n), &done,
                                  toLibUsbTimeout(timeoutMs));
    *written = static_cast<size_t>(std::max(done, 0));
    return note(statusOf(rc));
  }

  // One asynchronous transfer, so that stopping the IN pipe cancels it in
  // flight (what the box sends after the stop is not taken).
  UsbStatus bulkIn(uint8_t* buf, size_t n, size_t* got, uint32_t timeoutMs) override {
    *got = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return UsbStatus::Error;
    int completed = 0;
    // The callback sets completed through user_data. Once submitted, the transfer uses buf and
    // completed, so this method must not return before the callback has run.
    libusb_fill_bulk_transfer(
        t, h_, in_, buf, static_cast<int>(n),
        [](libusb_transfer* done) { *static_cast<int*>(done->user_data) = 1; }, &completed,
        toLibUsbTimeout(timeoutMs));
    {
      // The check, the submit and the store to inFlight_ share one lock. Otherwise a stop could
      // fall between them, find nothing to cancel and leave the read running.
      std::lock_guard<std::mutex> lock(inMutex_);
      if (!running_) {
        libusb_free_transfer(t);
        return UsbStatus::Cancelled;
      }
      const int rc = libusb_submit_transfer(t);
      if (rc != 0) {
        libusb_free_transfer(t);
        return note(statusOf(rc));
      }
      inFlight_ = t;
    }
    // This thread handles libusb events itself. Passing &completed lets the call return as well
    // when another thread handled the event that finished this transfer.
    while (!completed) {
      if (libusb_handle_events_completed(ctx_->get(), &completed) < 0) {
        // After a failed event call libusb still owns the transfer, so it is cancelled and waited
        // for; freeing it now would leave libusb with dead memory.
        libusb_cancel_transfer(t);
        while (!completed) libusb_handle_events_completed(ctx_->get(), &completed);
      }
    }
    {
      // Clearing inFlight_ under the lock before the free keeps setInPipe from cancelling a freed
      // transfer.
      std::lock_guard<std::mutex> lock(inMutex_);
      inFlight_ = nullptr;
    }
    *got = static_cast<size_t>(std::max(t->actual_length, 0));
    UsbStatus s;
    switch (t->status) {
      case LIBUSB_TRANSFER_COMPLETED: s = UsbStatus::Ok; break;
      // Data that came before a time-out or a cancel makes a good read: 64 bytes and then a
      // time-out give Ok with *got at 64, no bytes give Timeout. A stall or a lost device keeps
      // its own status whatever arrived.
      case LIBUSB_TRANSFER_TIMED_OUT: s = *got > 0 ? UsbStatus::Ok : UsbStatus::Timeout; break;
      case LIBUSB_TRANSFER_CANCELLED: s = *got > 0 ? UsbStatus::Ok : UsbStatus::Cancelled; break;
      case LIBUSB_TRANSFER_STALL: s = UsbStatus::Stall; break;
      case LIBUSB_TRANSFER_NO_DEVICE: s = UsbStatus::Gone; break;
      default: s = UsbStatus::Error; break;
    }
    libusb_free_transfer(t);
    return note(s);
  }

  // A stop only asks for the cancel; the waiting bulkIn finishes the transfer and frees it. Until
  // the next start, new reads return Cancelled without being submitted.
  void setInPipe(bool running) override {
    std::lock_guard<std::mutex> lock(inMutex_);
    running_ = running;
    if (!running && inFlight_ != nullptr) libusb_cancel_transfer(inFlight_);
  }
  UsbStatus resetInPipe() override { return note(statusOf(libusb_clear_halt(h_, in_))); }
  bool gone() const override { return gone_; }

 private:
  // Passes the status through and remembers Gone. Nothing sets gone_ back, so a lost device has to
  // be opened anew.
  UsbStatus note(UsbStatus s) {
    if (s == UsbStatus::Gone) gone_ = true;
    return s;
  }
  std::shared_ptr<Context> ctx_;  // first member: the context outlives the handle
  DeviceInfo info_;
  libusb_device_handle* h_;
  int iface_;
  uint8_t in_, out_;
  std::mutex inMutex_;  // running_ and the transfer in flight
  bool running_ = true;
  libusb_transfer* inFlight_ = nullptr;
  // Atomic because gone() reads it without inMutex_ while a transfer on another thread may set it.
  std::atomic<bool> gone_{false};
};

// First interface of the active configuration with a bulk-in and a bulk-out
// endpoint.
bool findBulkInterface(libusb_device* dev, int* iface, uint8_t* in, uint8_t* out) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) != 0) return false;
  bool found = false;
  for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
    if (cfg->interface[i].num_altsetting < 1) continue;
    // Only alternate setting 0 is examined, the one in force as long as no other is selected.
    const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
    // These are ints so that -1 can mean "none yet" beside the whole range of 8-bit addresses.
    int bin = -1, bout = -1;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const auto& ep = alt.endpoint[e];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      // The top bit of the address is the direction: 0x81 is an IN endpoint, 0x02 an OUT endpoint.
      // The first of each direction is kept.
      if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
        if (bin < 0) bin = ep.bEndpointAddress;
      } else if (bout < 0) {
        bout = ep.bEndpointAddress;
      }
    }
    if (bin >= 0 && bout >= 0) {
      *iface = alt.bInterfaceNumber;
      *in = static_cast<uint8_t>(bin);
      *out = static_cast<uint8_t>(bout);
      found = true;
    }
  }
  libusb_free_config_descriptor(cfg);
  return found;
}

}  // namespace

std::vector<DeviceInfo> enumerateLibUsb() {
  std::vector<DeviceInfo> out;
  // The qualified call is needed because the local variable hides the function's name. Holding the
  // reference to the end keeps libusb up while the list is in use.
  const auto context = backend::context();
  if (!context) return out;
  libusb_context* ctx = context->get();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
    DeviceInfo info;
    info.vendorId = dd.idVendor;
    info.productId = dd.idProduct;
    info.backend = Backend::LibUsb;
    info.location = locationOf(dev);
    bool ours = dd.idVendor == makerVendorId();
    if (ours) info.serial = serialOf(dev, dd, &info.accessDenied);
    // Without a serial number Windows names the device by its location.
    std::string idTail = info.serial.empty() ? "0&" + info.location : info.serial;
    // A device at "1-2.4" without a serial number, or with one that could not be read, gets the
    // tail "0&1-2.4", so its id changes with the port.
    info.instanceId = makeInstanceId(dd.idVendor, dd.idProduct, idTail);
    if (ours) {
      std::string_view cls = classOf(dd.idProduct);
      if (!cls.empty()) {
        info.interfaceClass = std::string(cls);
        info.interfacePath = makeInterfacePath(dd.idVendor, dd.idProduct, idTail, cls);
      }
    }
    out.push_back(std::move(info));
  }
  // The 1 also drops the list's reference to each device. A negative n means no list was made.
  if (n >= 0) libusb_free_device_list(list, 1);
  return out;
}

// Finds the device again by location alone, opens it and claims its first interface with a bulk
// pair. On failure *why holds the status, and nothing stays open.
std::unique_ptr<UsbDevice> openLibUsb(const DeviceInfo& info, UsbStatus* why) {
  auto fail = [&](UsbStatus s) -> std::unique_ptr<UsbDevice> {
    if (why) *why = s;
    return nullptr;
  };
  const auto context = backend::context();
  if (!context) return fail(UsbStatus::NotFound);
  libusb_context* ctx = context->get();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  // The match takes a reference of its own, as freeing the list drops the list's references.
  libusb_device* match = nullptr;
  for (ssize_t i = 0; i < n && !match; ++i)
    if (locationOf(list[i]) == info.location) match = libusb_ref_device(list[i]);
  if (n >= 0) libusb_free_device_list(list, 1);
  if (!match) {
    setOpenErrorText("no USB device at " + info.location);
    return fail(UsbStatus::NotFound);
  }

  int iface = 0;
  uint8_t in = 0, out = 0;
  libusb_device_handle* h = nullptr;
  int rc = libusb_open(match, &h);
  bool bulk = rc == 0 && findBulkInterface(match, &iface, &in, &out);
  // An open handle keeps its own reference to the device, so this one can go whether or not the
  // open worked.
  libusb_unref_device(match);
  if (rc != 0) {
    setOpenErrorText("libusb_open(" + info.location + "): " + libusb_strerror(rc));
    return fail(statusOf(rc));
  }
  if (!bulk) {
    setOpenErrorText(info.location + ": no bulk-in and bulk-out endpoint pair");
    libusb_close(h);
    return fail(UsbStatus::Error);  // without both bulk pipes the device does not start
  }
  // The result is ignored because some platforms lack this feature; the claim below decides
  // whether the interface can be used.
  libusb_set_auto_detach_kernel_driver(h, 1);
  rc = libusb_claim_interface(h, iface);
  if (rc != 0) {
    setOpenErrorText("libusb_claim_interface(" + info.location + "): " + libusb_strerror(rc));
    libusb_close(h);
    return fail(statusOf(rc));
  }
  if (why) *why = UsbStatus::Ok;
  // From here the object releases the interface and closes the handle; the failure paths above had
  // to close h themselves.
  return std::make_unique<LibUsbDevice>(context, info, h, iface, in, out);
}

#endif

}  // namespace plat::dev::backend
