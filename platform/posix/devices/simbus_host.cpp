// Host side of the simulated bus: enumeration reads each socket's descriptor;
// an opened device has a receiver thread that queues bulk-in transfers.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "posix/devices/backends.h"
#include "posix/devices/socket.h"
#include "posix/devices/simbus_protocol.h"

namespace plat::dev::backend {

namespace {

constexpr uint32_t kDescriptorTimeoutMs = 500;
constexpr uint32_t kClaimTimeoutMs = 1000;
// Bulk-in transfers kept for a reader that is slow to come back; beyond it a
// transfer is lost, as a box's endpoint would overrun.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// While the host has its IN pipe stopped, the box's endpoint (and the box
// behind it) holds what it sends until the host asks again; a real box holds
// a few buffers' worth, then its own output stalls. Beyond this much held
// data a transfer is lost.
constexpr size_t kMaxHeldBytes = 64 * 1024;

DeviceInfo infoFrom(const SimDescriptor& d, const std::string& path) {
  DeviceInfo info;
  info.vendorId = d.vendorId;
  info.productId = d.productId;
  info.serial = d.serial;
  info.instanceId = makeInstanceId(d.vendorId, d.productId, d.serial);
  if (!d.interfaceClass.empty()) {
    info.interfaceClass = d.interfaceClass;
    std::transform(info.interfaceClass.begin(), info.interfaceClass.end(),
                   info.interfaceClass.begin(), [](unsigned char c) { return std::toupper(c); });
    info.interfacePath = makeInterfacePath(d.vendorId, d.productId, d.serial, d.interfaceClass);
  }
  info.backend = Backend::SimBus;
  info.location = path;
  info.accessDenied = d.hostDenied;
  return info;
}

// Connects and reads the descriptor. Invalid Fd when the socket is stale or
// does not speak the protocol.
sock::Fd connectDevice(const std::string& path, simbus::Parser& parser, SimDescriptor* out) {
  sock::Fd fd = sock::connectUnix(path);
  if (!fd.valid()) return fd;
  auto m = sock::readMessage(fd.get(), parser, kDescriptorTimeoutMs);
  if (!m || m->type != simbus::MsgType::Descriptor) return sock::Fd();
  auto d = simbus::decodeDescriptor(m->payload);
  if (!d) return sock::Fd();
  *out = *d;
  return fd;
}

class SimUsbDevice final : public UsbDevice {
 public:
  SimUsbDevice(DeviceInfo info, sock::Fd fd, simbus::Parser parser, sock::Fd wake)
      : info_(std::move(info)), fd_(std::move(fd)), parser_(std::move(parser)), wake_(std::move(wake)) {
    receiver_ = std::thread([this] { receive(); });
  }
  ~SimUsbDevice() override {
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (receiver_.joinable()) receiver_.join();
  }

  const DeviceInfo& info() const override { return info_; }

  UsbStatus bulkOut(const uint8_t* data, size_t n, size_t* written, uint32_t timeoutMs) override {
    *written = 0;
    if (gone()) return UsbStatus::Gone;
    if (n > simbus::kMaxPayload) return UsbStatus::Error;
    auto msg = simbus::encode(simbus::MsgType::BulkOut, {data, n});
    auto start = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t sent = 0;
    if (sock::writeAll(fd_.get(), msg.data(), msg.size(), timeoutMs, &sent)) {
      *written = n;
      return UsbStatus::Ok;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    // A time-out before the first byte leaves the connection whole; part of
    // a message in the socket would be glued to the next one, so then the
    // device counts as gone.
    if (timeoutMs != 0xFFFFFFFFu && spent >= std::chrono::milliseconds(timeoutMs) && sent == 0)
      return UsbStatus::Timeout;
    markGone();
    return UsbStatus::Gone;
  }

  UsbStatus bulkIn(uint8_t* buf, size_t n, size_t* got, uint32_t timeoutMs) override {
    *got = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!inRunning_) return UsbStatus::Cancelled;
    uint64_t cancelMark = cancelCount_;
    auto ready = [&] { return !queue_.empty() || gone_ || cancelCount_ != cancelMark; };
    if (timeoutMs == 0xFFFFFFFFu)
      cv_.wait(lock, ready);
    else
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    if (!queue_.empty()) {
      auto& front = queue_.front();
      size_t take = std::min(n, front.size() - frontOffset_);
      std::copy_n(front.data() + frontOffset_, take, buf);
      frontOffset_ += take;
      if (frontOffset_ == front.size()) {
        queuedBytes_ -= front.size();
        queue_.pop_front();
        frontOffset_ = 0;
      }
      *got = take;
      return UsbStatus::Ok;
    }
    if (gone_) return UsbStatus::Gone;
    if (cancelCount_ != cancelMark) return UsbStatus::Cancelled;
    return UsbStatus::Timeout;
  }

  void setInPipe(bool running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running == inRunning_) return;
    inRunning_ = running;
    // What was queued stays for the next start; a waiting read is woken.
    if (!running) ++cancelCount_;
    cv_.notify_all();
  }

  UsbStatus resetInPipe() override { return gone() ? UsbStatus::Gone : UsbStatus::Ok; }

  bool gone() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
  }

 private:
  void markGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    cv_.notify_all();
  }

  void deliver(simbus::Message& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t limit = inRunning_ ? kMaxQueuedBytes : kMaxHeldBytes;
    if (queuedBytes_ + m.payload.size() > limit) return;
    queuedBytes_ += m.payload.size();
    queue_.push_back(std::move(m.payload));
    cv_.notify_all();
  }

  void receive() {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[0].revents) break;
      uint8_t buf[16384];
      ssize_t got = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // unplugged
      parser_.feed(buf, static_cast<size_t>(got));
      while (auto m = parser_.next()) {
        if (m->type == simbus::MsgType::BulkIn) deliver(*m);
        // Anything else from the box after the claim is ignored.
      }
      if (parser_.failed()) break;  // a box that breaks the protocol is gone
    }
    markGone();
  }

  DeviceInfo info_;
  sock::Fd fd_;
  simbus::Parser parser_;
  sock::Fd wake_;
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t frontOffset_ = 0;
  size_t queuedBytes_ = 0;
  bool inRunning_ = true;
  bool gone_ = false;
  uint64_t cancelCount_ = 0;
  std::thread receiver_;
};

}  // namespace

std::vector<DeviceInfo> enumerateSimBus() {
  std::vector<DeviceInfo> out;
  std::string dir = simBusDir();
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    if (!sock::isSocket(path)) continue;
    simbus::Parser parser;
    SimDescriptor desc;
    sock::Fd fd = connectDevice(path, parser, &desc);
    if (fd.valid()) out.push_back(infoFrom(desc, path));
  }
  return out;
}

std::unique_ptr<UsbDevice> openSimBus(const DeviceInfo& info, UsbStatus* why) {
  auto fail = [&](UsbStatus s) -> std::unique_ptr<UsbDevice> {
    if (why) *why = s;
    return nullptr;
  };
  simbus::Parser parser;
  SimDescriptor desc;
  sock::Fd fd = connectDevice(info.location, parser, &desc);
  if (!fd.valid()) return fail(UsbStatus::NotFound);
  DeviceInfo now = infoFrom(desc, info.location);
  // The socket may have been reused by another device since enumeration.
  if (now.instanceId != info.instanceId || now.interfaceClass != info.interfaceClass)
    return fail(UsbStatus::NotFound);
  auto claim = simbus::encode(simbus::MsgType::Claim, {});
  if (!sock::writeAll(fd.get(), claim.data(), claim.size(), kClaimTimeoutMs))
    return fail(UsbStatus::NotFound);
  auto reply = sock::readMessage(fd.get(), parser, kClaimTimeoutMs);
  if (!reply || reply->type != simbus::MsgType::ClaimResult || reply->payload.size() != 1)
    return fail(UsbStatus::Error);
  if (reply->payload[0] == simbus::kClaimDenied) {
    setOpenErrorText(info.location + ": permission denied");
    return fail(UsbStatus::AccessDenied);
  }
  if (reply->payload[0] != simbus::kClaimGranted) {
    setOpenErrorText(info.location + ": claimed by another host session");
    return fail(UsbStatus::Busy);
  }
  sock::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(UsbStatus::Error);
  if (why) *why = UsbStatus::Ok;
  return std::make_unique<SimUsbDevice>(now, std::move(fd), std::move(parser), std::move(wake));
}

}  // namespace plat::dev::backend
