// USB devices: enumeration, raw bulk access, arrival/removal, and the box side
// of the simulated bus (the replacement for the Setup API and for the bus
// under a USB driver).
//
// Two backends appear side by side:
//  * the simulated bus: when QUARVO_SIMBUS_DIR is set (read on every call),
//    every Unix socket in that folder is one attached device (protocol in
//    platform/posix/simbus_protocol.h and driver/README.md);
//  * libusb: real boxes. Devices of the maker's vendor id get an interface
//    class by product (3, 13: class A; 4, 8: class C); other devices are
//    listed with their instance identifier only.
//
// Identifiers keep their Windows text forms so that code parsing them runs
// unchanged:
//   instance identifier  USB\VID_1234&PID_0004\123456        (upper case)
//   interface path       \\?\usb#vid_1234&pid_0004#123456#{7b3e1c52-...}
//                        (lower case, as the Windows Setup API reports it;
//                        compare without regard to case)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::dev {

// The maker's USB vendor id: the build setting QUARVO_USB_VENDOR_ID.
uint16_t makerVendorId();

// Interface classes of the boxes' drivers (upper case, with braces).
inline constexpr std::string_view kClassA = "{2F8A6D13-C4E7-4B29-8D5F-91A0E3C7B248}";
inline constexpr std::string_view kClassB = "{5E1D9B74-A362-4F0C-B7E8-6D2F40A9C135}";
inline constexpr std::string_view kClassC = "{7B3E1C52-9D4A-4E86-A1F0-3C5D8E2B6A94}";

enum class Backend { SimBus, LibUsb };

struct DeviceInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;          // USB serial number string; may be empty
  std::string instanceId;      // USB\VID_xxxx&PID_xxxx\serial
  std::string interfaceClass;  // "{GUID}" upper case; empty when none
  std::string interfacePath;   // \\?\usb#...#{guid}; empty when no class
  Backend backend = Backend::SimBus;
  std::string location;        // backend's own address (socket path, bus-port)
  // The device could not be opened to read its serial number because this
  // user lacks permission (the serial is then empty); opening it will fail
  // with AccessDenied until access is granted (driver/README.md, udev rule).
  bool accessDenied = false;
};

// Present devices, simulated first. Never throws; an unreadable socket or a
// device that cannot be asked is left out.
std::vector<DeviceInfo> enumerate();
// Only those exposing the interface class (compared without regard to case).
std::vector<DeviceInfo> enumerate(std::string_view interfaceClass);

// Text forms used above (exposed for callers and tests).
std::string makeInstanceId(uint16_t vid, uint16_t pid, std::string_view serial);
std::string makeInterfacePath(uint16_t vid, uint16_t pid, std::string_view serial,
                              std::string_view interfaceClass);

// Result of a bulk operation.
enum class UsbStatus {
  Ok,
  Timeout,       // nothing within the time-out
  Cancelled,     // the IN pipe was stopped while waiting
  Gone,          // the device was unplugged; every later call fails the same
  Stall,         // endpoint halted (libusb); resetInPipe() clears it
  Busy,          // open: another host session has the device
  NotFound,      // open: no such device present
  AccessDenied,  // open: no permission
  Error,
};

// One opened device with its interface claimed. Thread-safe: one thread may
// sit in bulkIn while another calls bulkOut or setInPipe.
class UsbDevice {
 public:
  // Opens a present device by interface path or instance identifier
  // (without regard to case). nullptr on failure; *why says which.
  static std::unique_ptr<UsbDevice> open(std::string_view pathOrInstanceId,
                                         UsbStatus* why = nullptr);
  static std::unique_ptr<UsbDevice> open(const DeviceInfo& info, UsbStatus* why = nullptr);
  virtual ~UsbDevice() = default;

  virtual const DeviceInfo& info() const = 0;
  // Sends one bulk-out transfer; blocks up to timeoutMs (kInfinite: no
  // limit). *written gets the bytes the device took.
  virtual UsbStatus bulkOut(const uint8_t* data, size_t n, size_t* written,
                            uint32_t timeoutMs) = 0;
  // Waits up to timeoutMs for one bulk-in transfer and copies up to n bytes
  // of it into buf (*got; a longer transfer is continued by the next call).
  virtual UsbStatus bulkIn(uint8_t* buf, size_t n, size_t* got, uint32_t timeoutMs) = 0;
  // Stops or starts the host's IN requests. Stopping wakes a waiting bulkIn
  // with Cancelled; what the box sends while stopped stays in the device
  // (bounded, as an endpoint holds it) and arrives after the next start.
  virtual void setInPipe(bool running) = 0;
  // Clears a halted bulk-in endpoint.
  virtual UsbStatus resetInPipe() = 0;
  virtual bool gone() const = 0;
};

// Arrival and removal, by polling enumeration. generation() changes whenever
// the set of present interface paths / instance identifiers has changed since
// the last call in this process (checked on each call).
uint64_t generation();

// Calls back on its own thread with each device that arrived or left, checked
// every periodMs; devices present at construction are not reported. Stops in the destructor (bounded by one period).
class Watcher {
 public:
  enum class Change { Arrived, Removed };
  using Callback = std::function<void(Change, const DeviceInfo&)>;
  explicit Watcher(Callback cb, uint32_t periodMs = 250);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A reference on a user-mode event handle (what a driver takes when an
// application hands it an event). It stays valid after the owner closes its
// handle.
class EventReference {
 public:
  // nullopt when the handle is not an event of this process.
  static std::optional<EventReference> take(uint32_t handle);
  ~EventReference();
  EventReference(EventReference&&) noexcept;
  EventReference& operator=(EventReference&&) noexcept;
  EventReference(const EventReference&) = delete;
  EventReference& operator=(const EventReference&) = delete;
  void signal() const;  // never blocks

 private:
  explicit EventReference(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- box side of the simulated bus --------------------------------------

struct SimDescriptor {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;          // at most 126 characters
  std::string interfaceClass;  // "{GUID}" or empty
  // Acts as a device this user has no permission for: enumeration shows it
  // without its serial number and every claim is refused.
  bool hostDenied = false;
};

// One simulated device plugged into a folder. Bulk-out transfers from the
// host arrive on the device's own thread through onBulkOut; bulkIn() sends a
// transfer to the host. One host session at a time may claim the device;
// enumerations connect, read the descriptor and leave.
class SimBusDevice {
 public:
  using BulkOutHandler = std::function<void(std::span<const uint8_t>)>;
  // Creates the socket "<dir>/<name>" (name chosen when empty) and starts
  // serving. nullptr on failure (*error says why).
  static std::unique_ptr<SimBusDevice> plug(const std::string& dir, const SimDescriptor& desc,
                                            BulkOutHandler onBulkOut,
                                            std::string* error = nullptr,
                                            const std::string& name = {});
  virtual ~SimBusDevice() = default;
  // Sends one bulk-in transfer to the host session; false when no host has
  // the device claimed or the host went away. Blocks only while the host's
  // socket buffer is full.
  virtual bool bulkIn(std::span<const uint8_t> data) = 0;
  virtual bool hostAttached() const = 0;
  // Removes the socket and ends every session (the host sees removal).
  // Idempotent; the destructor does it too.
  virtual void unplug() = 0;
  virtual const std::string& socketPath() const = 0;
  virtual const SimDescriptor& descriptor() const = 0;
};

// Text of the operating system's (or libusb's) error of the last failed
// UsbDevice::open in this thread, for traces; empty when there was none.
std::string lastOpenErrorText();

// $QUARVO_SIMBUS_DIR, or empty when unset.
std::string simBusDir();

}  // namespace plat::dev
