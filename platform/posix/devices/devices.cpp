// Enumeration and open across the backends, identifier texts, arrival and
// removal by polling, and event references.
#include "platform/devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "posix/devices/backends.h"

#ifndef QUARVO_USB_VENDOR_ID
// Fallback for builds that do not define the id; makerVendorId() narrows it to 16 bits.
#define QUARVO_USB_VENDOR_ID 0xFFFF
#endif

namespace plat::dev {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which plain
// char can give for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

bool sameText(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Sorting makes the text independent of enumeration order. Only these three fields count, so a
// change in any other field goes unnoticed by generation().
std::string fingerprint(const std::vector<DeviceInfo>& devs) {
  std::vector<std::string> keys;
  for (const auto& d : devs) keys.push_back(d.instanceId + "|" + d.interfacePath + "|" + d.location);
  std::sort(keys.begin(), keys.end());
  std::string all;
  for (auto& k : keys) all += k + "\n";
  return all;
}

}  // namespace

uint16_t makerVendorId() { return static_cast<uint16_t>(QUARVO_USB_VENDOR_ID); }

namespace {
// A plain array: a thread_local with a destructor would keep the module from
// ever being unloaded (the C library pins it for the destructor's sake).
thread_local char t_openError[256];
}  // namespace

std::string lastOpenErrorText() { return t_openError; }

// Keeps at most 255 bytes, cutting longer text, so the terminator always fits.
void backend::setOpenErrorText(std::string text) {
  const size_t n = std::min(text.size(), sizeof t_openError - 1);
  std::memcpy(t_openError, text.data(), n);
  t_openError[n] = '\0';
}

std::string simBusDir() {
  const char* v = std::getenv("QUARVO_SIMBUS_DIR");
  return v ? std::string(v) : std::string();
}

// Ids are padded to four upper-case digits: 0x1A2B, 0xC4 and serial "77" give
// USB\VID_1A2B&PID_00C4\77.
std::string makeInstanceId(uint16_t vid, uint16_t pid, std::string_view serial) {
  char head[32];
  std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", vid, pid);
  return head + std::string(serial);
}

std::string makeInterfacePath(uint16_t vid, uint16_t pid, std::string_view serial,
                              std::string_view interfaceClass) {
  char head[40];
  std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
  return head + std::string(serial) + "#" + lower(interfaceClass);
}

// Simulated devices come first, so UsbDevice::open() by text prefers one over a real device with
// the same identifier.
std::vector<DeviceInfo> enumerate() {
  std::vector<DeviceInfo> all = backend::enumerateSimBus();
  std::vector<DeviceInfo> real = backend::enumerateLibUsb();
  all.insert(all.end(), std::make_move_iterator(real.begin()), std::make_move_iterator(real.end()));
  return all;
}

std::vector<DeviceInfo> enumerate(std::string_view interfaceClass) {
  std::vector<DeviceInfo> out;
  // A device without an interface class never matches, not even when an empty class is asked for.
  for (auto& d : enumerate())
    if (!d.interfaceClass.empty() && sameText(d.interfaceClass, interfaceClass))
      out.push_back(std::move(d));
  return out;
}

std::unique_ptr<UsbDevice> UsbDevice::open(std::string_view pathOrInstanceId, UsbStatus* why) {
  for (const auto& d : enumerate()) {
    if ((!d.interfacePath.empty() && sameText(d.interfacePath, pathOrInstanceId)) ||
        sameText(d.instanceId, pathOrInstanceId))
      return open(d, why);
  }
  if (why) *why = UsbStatus::NotFound;
  return nullptr;
}

std::unique_ptr<UsbDevice> UsbDevice::open(const DeviceInfo& info, UsbStatus* why) {
  // Clears this thread's text so that an earlier failure is not reported for this open.
  backend::setOpenErrorText({});
  return info.backend == Backend::SimBus ? backend::openSimBus(info, why)
                                         : backend::openLibUsb(info, why);
}

// Counts the changes seen between calls: device lists {A}, {A}, {A,B} give 1, 1, 2. A device that
// comes and goes between two calls leaves no trace.
uint64_t generation() {
  static std::mutex mutex;
  static std::string last;
  static uint64_t counter = 0;
  std::string now = fingerprint(enumerate());
  std::lock_guard<std::mutex> lock(mutex);
  // The zero test makes the first call return 1 even with no devices, when the fingerprint equals
  // the initial empty text.
  if (counter == 0 || now != last) {
    last = std::move(now);
    ++counter;
  }
  return counter;
}

// ---- Watcher -------------------------------------------------------------

struct Watcher::Impl {
  Callback cb;
  uint32_t periodMs;
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  std::map<std::string, DeviceInfo> known;  // owned by the thread once it runs

  // Location is part of the key, so a device that reappears elsewhere is reported as removed and
  // arrived.
  static std::string key(const DeviceInfo& d) { return d.location + "|" + d.instanceId + "|" + d.interfacePath; }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    // False means the period passed without a stop request, so one more scan runs.
    while (!cv.wait_for(lock, std::chrono::milliseconds(periodMs), [&] { return stop; })) {
      // Scanning and callbacks run unlocked, so the destructor can set stop meanwhile.
      lock.unlock();
      std::map<std::string, DeviceInfo> now;
      for (auto& d : enumerate()) now.emplace(key(d), d);
      try {
        for (auto& [k, d] : known)
          if (!now.count(k)) cb(Change::Removed, d);
        for (auto& [k, d] : now)
          if (!known.count(k)) cb(Change::Arrived, d);
      } catch (...) {
        // A callback's failure must not end the watching.
      }
      // Also reached after a callback threw: the rest of that round's reports are dropped, not
      // repeated.
      known = std::move(now);
      lock.lock();
    }
  }
};

Watcher::Watcher(Callback cb, uint32_t periodMs) : impl_(std::make_unique<Impl>()) {
  impl_->cb = std::move(cb);
  impl_->periodMs = periodMs;
  // What is present now is the starting point; only changes are reported.
  for (auto& d : enumerate()) impl_->known.emplace(Impl::key(d), d);
  // Started last, because the thread reads cb, periodMs and known without the lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Joining waits for a scan or callback in progress, so a callback must not destroy its own
// Watcher: the thread would join itself.
Watcher::~Watcher() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

// ---- EventReference -------------------------------------------------------

std::optional<EventReference> EventReference::take(uint32_t handle) {
  // Larger values would turn negative in the cast to int below.
  if (handle == 0 || handle > 0x7FFFFFFFu) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%u", handle);
  char target[64] = {};
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  // readlink adds no terminator, hence the explicit length. Descriptors other than eventfds are
  // refused.
  if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != "anon_inode:[eventfd]")
    return std::nullopt;
  // The duplicate shares the eventfd's counter, so signal() still reaches it after the caller
  // closes its handle. The minimum of 3 avoids the standard stream numbers.
  int fd = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::nullopt;
  return EventReference(fd);
}

EventReference::~EventReference() {
  if (fd_ >= 0) ::close(fd_);
}

EventReference::EventReference(EventReference&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

EventReference& EventReference::operator=(EventReference&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void EventReference::signal() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // EAGAIN: the counter is at its limit, so the event is set already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace plat::dev
