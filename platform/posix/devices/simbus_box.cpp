// Box side of the simulated bus: one listening socket per device, served by
// one thread that polls the listener and every connection.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "posix/devices/socket.h"
#include "posix/devices/simbus_protocol.h"

namespace plat::dev {

namespace {

// A bulk-in transfer waits this long for a host that does not drain its
// socket; then it is dropped, as a box would drop data nobody polls.
constexpr uint32_t kBoxWriteTimeoutMs = 2000;

// Keeps default socket names apart within one process; the process id in the name does so between
// processes.
std::atomic<unsigned> g_nameCounter{0};

// Each connection has its own parser, so a message that arrives in pieces is not mixed with
// another host's bytes.
struct Conn {
  sock::Fd fd;
  simbus::Parser parser;
};

// The serving thread alone handles the listener and the connection list. Other threads reach it in
// two ways: through claimed_, under claimMutex_, and through wake_, which ends it.
class SimBusDeviceImpl final : public SimBusDevice {
 public:
  SimBusDeviceImpl(std::string path, SimDescriptor desc, BulkOutHandler h, sock::Fd listener,
                   sock::Fd wake)
      : path_(std::move(path)),
        desc_(std::move(desc)),
        handler_(std::move(h)),
        descriptorMsg_(simbus::encodeDescriptor(desc_)),
        listener_(std::move(listener)),
        wake_(std::move(wake)) {
    // Started in the constructor body, when the members that serve() uses are ready.
    thread_ = std::thread([this] { serve(); });
  }
  ~SimBusDeviceImpl() override { unplug(); }

  // Sends to the claiming host, or returns false when there is none. The lock is held through the
  // write, so the serving thread can neither close the socket meanwhile nor mix a claim reply into
  // the message.
  bool bulkIn(std::span<const uint8_t> data) override {
    auto msg = simbus::encode(simbus::MsgType::BulkIn, data);
    std::lock_guard<std::mutex> lock(claimMutex_);
    if (claimed_ < 0) return false;
    return sock::writeAll(claimed_, msg.data(), msg.size(), kBoxWriteTimeoutMs);
  }

  bool hostAttached() const override {
    std::lock_guard<std::mutex> lock(claimMutex_);
    return claimed_ >= 0;
  }

  // Later calls do nothing, and one made at the same time waits until the first has finished. It
  // joins the serving thread, so it must not be called from the bulk-out handler, which runs
  // there.
  void unplug() override {
    std::lock_guard<std::mutex> lock(unplugMutex_);
    if (unplugged_) return;
    unplugged_ = true;
    ::unlink(path_.c_str());  // gone from enumeration at once
    uint64_t one = 1;
    // The count in the eventfd makes wake_ readable and so ends the endless poll in serve(). It is
    // not read back, so the signal cannot be missed.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
  }

  const std::string& socketPath() const override { return path_; }
  const SimDescriptor& descriptor() const override { return desc_; }

 private:
  void serve() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<pollfd> fds;
      // The order is fixed: entry 0 is wake_, entry 1 the listener, and entry 2 + i belongs to
      // conns[i]. The list is rebuilt each turn because connections come and go.
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      // Only the connections polled this turn have an entry in fds; one
      // accepted below is polled from the next turn on.
      const size_t polled = conns.size();
      if (fds[1].revents & POLLIN) accept(conns);
      // Walk backwards so closing a connection keeps the indices valid.
      for (size_t i = polled; i-- > 0;) {
        if (fds[2 + i].revents == 0) continue;
        if (!service(conns[i])) close(conns, i);
      }
    }
    // Closing through close() also drops the claim, so hostAttached() is false after an unplug.
    for (size_t i = conns.size(); i-- > 0;) close(conns, i);
    listener_.reset();
  }

  void accept(std::vector<Conn>& conns) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Conn c;
    c.fd = sock::Fd(fd);
    // The descriptor is the first message on a connection, sent without being asked for. If it
    // cannot be written, the connection is dropped and c closes the descriptor on return.
    if (!sock::writeAll(fd, descriptorMsg_.data(), descriptorMsg_.size(), 1000)) return;
    conns.push_back(std::move(c));
  }

  // Reads what is there and handles whole messages; false ends the connection.
  bool service(Conn& c) {
    uint8_t buf[16384];
    ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero means that the host closed its end; a negative value here is a real error.
    if (got <= 0) return false;
    c.parser.feed(buf, static_cast<size_t>(got));
    // One read may hold several messages or only part of one; an unfinished rest waits in the
    // parser for the next read.
    while (auto m = c.parser.next()) {
      switch (m->type) {
        // The first claim wins and holds until its connection closes. A further claim gets
        // kClaimBusy, even from the holder, and a box with hostDenied refuses before looking at
        // claimed_.
        case simbus::MsgType::Claim: {
          uint8_t result = simbus::kClaimBusy;
          if (desc_.hostDenied) {
            result = simbus::kClaimDenied;
          } else {
            std::lock_guard<std::mutex> lock(claimMutex_);
            if (claimed_ < 0) {
              claimed_ = c.fd.get();
              result = simbus::kClaimGranted;
            }
          }
          auto reply = simbus::encode(simbus::MsgType::ClaimResult, {&result, 1});
          // Taken again for the write, so that a bulkIn() from another thread cannot put its bytes
          // in the middle of the reply.
          std::lock_guard<std::mutex> lock(claimMutex_);
          if (!sock::writeAll(c.fd.get(), reply.data(), reply.size(), 1000)) return false;
          break;
        }
        case simbus::MsgType::BulkOut:
          // Data from a connection without the claim is discarded, but the connection stays open.
          if (isClaimed(c) && handler_) {
            try {
              handler_(m->payload);
            } catch (...) {
              // A failing box program must not take the bus down.
            }
          }
          break;
        default:
          return false;  // only the host's messages are valid here
      }
    }
    return !c.parser.failed();
  }

  bool isClaimed(const Conn& c) const {
    std::lock_guard<std::mutex> lock(claimMutex_);
    return claimed_ == c.fd.get();
  }

  void close(std::vector<Conn>& conns, size_t i) {
    {
      // The claim is dropped and the socket closed under one lock. The system may reuse the number
      // at once, and a stale claimed_ would then point to another connection.
      std::lock_guard<std::mutex> lock(claimMutex_);
      if (claimed_ == conns[i].fd.get()) claimed_ = -1;
      conns[i].fd.reset();
    }
    conns.erase(conns.begin() + static_cast<long>(i));
  }

  std::string path_;
  SimDescriptor desc_;
  BulkOutHandler handler_;
  // Encoded once for all connections. It is built from desc_, which must stay declared above it
  // because members are initialised in declaration order.
  std::vector<uint8_t> descriptorMsg_;
  sock::Fd listener_;
  sock::Fd wake_;
  mutable std::mutex claimMutex_;  // guards claimed_ and writes to it
  // The socket number of the claiming connection, or -1 for none. It is borrowed: the Conn owns
  // the socket.
  int claimed_ = -1;
  std::mutex unplugMutex_;
  bool unplugged_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SimBusDevice> SimBusDevice::plug(const std::string& dir, const SimDescriptor& desc,
                                                 BulkOutHandler onBulkOut, std::string* error,
                                                 const std::string& name) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<SimBusDevice> {
    if (error) *error = why;
    return nullptr;
  };
  // encodeDescriptor would cut a longer serial number without a word, so it is refused here.
  if (desc.serial.size() > simbus::kMaxSerial) return fail("serial number longer than 126");
  if (!desc.interfaceClass.empty() && !simbus::isGuidText(desc.interfaceClass))
    return fail("interface class is not a {GUID} text");
  for (char ch : desc.serial)
    if (ch < 0x20 || ch > 0x7E) return fail("serial number is not printable ASCII");

  std::string file = name;
  if (file.empty())
    file = "usb-" + std::to_string(::getpid()) + "-" + std::to_string(g_nameCounter++) + ".sock";
  std::string path = dir + "/" + file;
  sockaddr_un addr{};
  // Equal length fails too, because the closing zero needs a place: with a 108-byte sun_path, 107
  // characters fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  sock::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail(std::string("socket: ") + std::strerror(errno));
  // Only a socket is removed; a file of another kind stays, and bind then fails on it.
  if (sock::isSocket(path)) ::unlink(path.c_str());  // a stale socket of a dead box
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
    return fail("bind " + path + ": " + std::strerror(errno));
  // bind has created the socket file, so the failure paths from here on must unlink it.
  if (::listen(listener.get(), 16) < 0) {
    ::unlink(path.c_str());
    return fail(std::string("listen: ") + std::strerror(errno));
  }
  sock::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    ::unlink(path.c_str());
    return fail(std::string("eventfd: ") + std::strerror(errno));
  }
  // The socket already listens before the thread starts, so a host that connects early waits in
  // the backlog.
  return std::make_unique<SimBusDeviceImpl>(path, desc, std::move(onBulkOut), std::move(listener),
                                            std::move(wake));
}

}  // namespace plat::dev
