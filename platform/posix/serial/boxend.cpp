// The box end of a serial line: a virtual port server (vport.h) or a
// pty master.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/serial.h"
#include "posix/serial/backend.h"
#include "posix/serial/fdwait.h"
#include "posix/serial/vport.h"

namespace plat::serial {

namespace {

using detail::FdWait;
using detail::errnoText;

constexpr uint32_t kSendStallMs = 5000;  // a PC that reads nothing for this long is gone

// Writes all of data to a non-blocking fd; Closed when the peer is gone,
// Timeout when it takes nothing for kSendStallMs.
Result writeAll(int fd, int wakeFd, const uint8_t* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::send(fd, data + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pty master is no socket, so send() fails with ENOTSOCK and write() takes over. The fd
    // itself must then be non-blocking, as write() has no MSG_DONTWAIT.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, data + off, n - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return Result::fail(Error::Closed, errnoText("send to the PC", errno));
    // A fresh deadline at each wait: the limit is on one stall, not on the whole transfer. A slow
    // PC that takes some bytes every 4 seconds never runs into the 5000 ms.
    plat::detail::Deadline deadline(kSendStallMs);
    FdWait w = detail::waitFd(fd, POLLOUT, wakeFd, nullptr, deadline);
    if (w == FdWait::Timeout) return Result::fail(Error::Timeout, "the PC takes no bytes");
    if (w != FdWait::Ready) return Result::fail(Error::Closed, "the PC has gone");
  }
  return Result{};
}

// Moves the bytes out of m, so the message must not be used afterwards.
LineEvent fromMessage(vport::Message& m) {
  LineEvent e;
  switch (m.type) {
    case vport::kData:
      e.type = LineEvent::Type::Data;
      e.data = std::move(m.data);
      break;
    case vport::kLines:
      e.type = LineEvent::Type::Lines;
      e.dtr = m.dtr;
      e.rts = m.rts;
      break;
    case vport::kSettings:
      e.type = LineEvent::Type::Settings;
      e.line = m.line;
      break;
    case vport::kBreak:
    case vport::kModem:  // never from a PC (the decoder refuses it)
      e.type = LineEvent::Type::Break;
      e.breakOn = m.breakOn;
      break;
  }
  return e;
}

// Serves one PC at a time on a Unix socket. next() does all the accepting and reading, and closes
// the client when it is gone; send(), setModem() and disconnect() may run beside it under txMu_.
// queued_ and decoder_ are used in next() without a common lock, so only one thread at a time may
// call it.
class VirtualServer final : public BoxEnd {
 public:
  VirtualServer(int listenFd, int wakeFd, std::string path)
      : listenFd_(listenFd), wakeFd_(wakeFd), path_(std::move(path)) {}
  // Owns both descriptors and the socket file. No other call may still be running on the object,
  // since the descriptors that next() polls are closed here.
  ~VirtualServer() override {
    dropClient();
    ::close(listenFd_);
    ::close(wakeFd_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const override { return path_; }
  // Stays true after disconnect() until next() has seen the end of the connection and dropped the
  // client.
  bool connected() const override { return client_.load() >= 0; }

  Result next(LineEvent* event, uint32_t timeoutMs, Event* cancel) override {
    plat::detail::Deadline deadline(timeoutMs);
    for (;;) {
      // One read can bring several messages, but a call returns one event. The rest are handed out
      // here before polling, so they come even with a time-out of 0.
      if (!queued_.empty()) {
        *event = std::move(queued_.front());
        queued_.pop_front();
        return Result{};
      }
      int client = client_.load();
      // Without a PC the second fd is -1, which poll() skips and leaves with revents 0. The cancel
      // entry only counts when there is an event to watch.
      pollfd p[3] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t count = 2;
      if (cancel != nullptr) {
        p[2].fd = static_cast<int>(cancel->handle());
        count = 3;
      }
      int r = ::poll(p, count, deadline.pollTimeout());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Result::fail(Error::Io, errnoText(path_ + ": poll", errno));
      // An event that is not manual can be taken by another waiter between poll() and here, so
      // wait(0) decides whether this call got it. If not, the loop goes on.
      if (count == 3 && (p[2].revents & POLLIN) && (cancel->mode() == Reset::Manual || cancel->wait(0))) {
        return Result::fail(Error::Cancelled, "");
      }
      // Any flag counts, not just POLLIN: after a hangup or an error it is the recv() in
      // readClient() that tells the end. The client comes before the listener, so when one PC
      // leaves as another arrives, the old one is dropped first and the new one is accepted by a
      // later call.
      if (p[1].revents != 0) {
        Result gone = readClient(client);
        if (!gone.ok()) {
          dropClient();
          event->type = LineEvent::Type::Disconnected;
          gone.error = Error::None;  // the event says it; the text says why
          return gone;
        }
        continue;
      }
      if (p[0].revents & POLLIN) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A second PC is accepted just to be closed: left in the backlog it would keep the
        // listener readable, and poll() would return at once every time.
        if (fd >= 0 && client_.load() >= 0) {
          ::close(fd);  // one PC at a time
        } else if (fd >= 0) {
          // Held over both the store and the modem message, so a send() that sees the new client
          // cannot put data ahead of the modem lines.
          std::lock_guard<std::mutex> lock(txMu_);
          client_.store(fd);
          // A new decoder, so that half a message from the previous PC is not joined to the first
          // bytes of this one.
          decoder_ = vport::Decoder(true);
          sendModemLocked();  // first on every connection: the PC sees the lines at once
          event->type = LineEvent::Type::Connected;
          return Result{};
        }
        continue;
      }
      if (r == 0 || deadline.expired()) return Result::fail(Error::Timeout, "");
    }
  }

  Result send(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(txMu_);
    int client = client_.load();
    if (client < 0) return Result::fail(Error::Closed, path_ + ": no PC is connected");
    std::vector<uint8_t> message;
    // Each message carries at most kMaxData bytes: kMaxData + 10 bytes go out as two messages, the
    // second with 10. With n = 0 nothing is sent and the call succeeds.
    for (size_t off = 0; off < n; off += vport::kMaxData) {
      message.clear();
      size_t chunk = std::min(n - off, vport::kMaxData);
      vport::encodeData(data + off, chunk, &message);
      Result r = writeAll(client, wakeFd_, message.data(), message.size());
      if (!r.ok()) {
        // Counts only the bytes of messages written in full before the failing one.
        r.count = off;
        return r;
      }
    }
    return Result{Error::None, n, 0, {}};
  }

  // Only shuts the connection down and leaves the close to next(). Closing here would free the fd
  // number while next() may be polling it, and another open could get the same number.
  Result disconnect() override {
    std::lock_guard<std::mutex> lock(txMu_);
    int client = client_.load();
    if (client >= 0) ::shutdown(client, SHUT_RDWR);  // next() sees the end and reports it
    return Result{};
  }

  Result setModem(const ModemStatus& status) override {
    std::lock_guard<std::mutex> lock(txMu_);
    // Kept even when no PC is connected; the next one gets it on arrival.
    modem_ = status;
    if (client_.load() < 0) return Result{};
    return sendModemLocked();
  }

 private:
  // Reads what the PC sent into queued_; a failed Result when the PC is gone
  // or broke the protocol.
  Result readClient(int client) {
    uint8_t buf[4096];
    ssize_t r = ::recv(client, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return Result{};
    // Zero is the normal end of the stream, which a shutdown by disconnect() produces as well.
    if (r <= 0) return Result::fail(Error::Closed, path_ + ": the PC closed the port");
    std::vector<vport::Message> messages;
    bool good = decoder_.feed(buf, static_cast<size_t>(r), &messages);
    for (vport::Message& m : messages) queued_.push_back(fromMessage(m));
    if (!good) return Result::fail(Error::Protocol, path_ + ": " + decoder_.error());
    return Result{};
  }

  // txMu_ held.
  Result sendModemLocked() {
    // The caller makes sure that a client is connected; there is no check here.
    std::vector<uint8_t> message;
    vport::encodeModem(modem_, &message);
    return writeAll(client_.load(), wakeFd_, message.data(), message.size());
  }

  // Takes txMu_ so that the fd is not closed under a send() that is still writing to it. The
  // exchange makes a second call harmless.
  void dropClient() {
    std::lock_guard<std::mutex> lock(txMu_);
    int client = client_.exchange(-1);
    if (client >= 0) ::close(client);
  }

  int listenFd_;
  int wakeFd_;
  std::string path_;
  // -1 without a PC. Changed only under txMu_, but atomic because connected() and next() read it
  // without the lock.
  std::atomic<int> client_{-1};
  std::mutex txMu_;  // send(), the modem lines and the client's fd changes
  ModemStatus modem_{true, true, false, true};
  vport::Decoder decoder_{true};
  std::deque<LineEvent> queued_;
};

// The PC's presence is inferred, and only next() does so: send() refuses until a call of next()
// has noticed the PC. When bytes or new settings reveal it, Connected is returned first and the
// cause waits in held_ or pendingSettings_ for the following calls.
class PtyEnd final : public BoxEnd {
 public:
  PtyEnd(int master, int wakeFd, std::string slave)
      : master_(master), wakeFd_(wakeFd), slave_(std::move(slave)) {
    // The baseline for next(): only settings that differ from these count as a change.
    last_ = currentSettings();
  }
  ~PtyEnd() override {
    ::close(master_);
    ::close(wakeFd_);
  }

  const std::string& path() const override { return slave_; }
  bool connected() const override { return connected_.load(); }

  // A pty master does not say when the slave is opened; the first data or
  // settings change after a hangup counts as the PC's arrival.
  Result next(LineEvent* event, uint32_t timeoutMs, Event* cancel) override {
    plat::detail::Deadline deadline(timeoutMs);
    for (;;) {
      LineSettings now = currentSettings();
      if (!(now == last_)) {
        last_ = now;
        // If the PC opens the port and goes from 9600 to 115200 baud, this call returns Connected
        // and the next one returns Settings with 115200. If it was connected already, Settings
        // follows in this same call.
        if (markConnected(event)) {
          pendingSettings_ = true;
          return Result{};
        }
        pendingSettings_ = true;
      }
      if (pendingSettings_) {
        pendingSettings_ = false;
        event->type = LineEvent::Type::Settings;
        event->line = last_;
        return Result{};
      }
      if (!held_.empty()) {
        event->type = LineEvent::Type::Data;
        event->data = std::move(held_);
        // A moved-from vector need not be empty, and leftover bytes would be delivered twice.
        held_.clear();
        return Result{};
      }
      // Short slices: settings changes are only seen by looking.
      plat::detail::Deadline slice(sliceMs(deadline));
      FdWait w = detail::waitFd(master_, POLLIN, wakeFd_, cancel, slice);
      if (w == FdWait::Cancelled) return Result::fail(Error::Cancelled, "");
      bool hangup = w == FdWait::Hangup;
      if (w == FdWait::Ready) {
        uint8_t buf[4096];
        ssize_t r = ::read(master_, buf, sizeof buf);
        if (r > 0) {
          if (markConnected(event)) {
            held_.assign(buf, buf + r);
            return Result{};
          }
          event->type = LineEvent::Type::Data;
          event->data.assign(buf, buf + r);
          return Result{};
        }
        // Other read errors, such as EAGAIN, are no hangup and just lead to another round.
        hangup = r == 0 || (r < 0 && errno == EIO);  // EIO: no slave open
      }
      // The exchange reports a hangup once; while the slave stays closed, later rounds only wait
      // below.
      if (hangup && connected_.exchange(false)) {
        event->type = LineEvent::Type::Disconnected;
        return Result{Error::None, 0, 0, slave_ + ": the PC closed the port"};
      }
      if (hangup) {
        // No slave open: poll reports the hangup at once, so pace the loop.
        uint32_t ms = sliceMs(deadline);
        if (cancel != nullptr) {
          // Pausing on the cancel event instead of sleeping lets a cancel end the pause early.
          if (plat::waitAny({cancel}, ms) == 0) return Result::fail(Error::Cancelled, "");
        } else {
          ::usleep(ms * 1000);
        }
      }
      // Checked last, so a time-out of 0 still makes one full pass and returns an event that is
      // already there.
      if (deadline.expired()) return Result::fail(Error::Timeout, "");
    }
  }

  Result send(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(txMu_);
    if (!connected_.load()) return Result::fail(Error::Closed, slave_ + ": no PC has the port open");
    Result r = writeAll(master_, wakeFd_, data, n);
    if (r.ok()) r.count = n;
    return r;
  }

  Result disconnect() override {
    return Result::fail(Error::BadArgument, slave_ + ": a pty cannot drop its PC");
  }

  Result setModem(const ModemStatus&) override {
    return Result::fail(Error::BadArgument, slave_ + ": a pty has no modem lines");
  }

 private:
  static constexpr uint32_t kSliceMs = 20;

  // A negative pollTimeout() means no limit and gives a full slice. With 50 ms left the slice is
  // 20, with 7 ms left it is 7.
  static uint32_t sliceMs(const plat::detail::Deadline& d) {
    int left = d.pollTimeout();
    return left < 0 ? kSliceMs : std::min<uint32_t>(kSliceMs, static_cast<uint32_t>(left));
  }

  // True only for the call that turns the state to connected; the caller must then return at once,
  // as *event already holds Connected.
  bool markConnected(LineEvent* event) {
    if (connected_.exchange(true)) return false;
    event->type = LineEvent::Type::Connected;
    return true;
  }

  // The master sees the same termios that the PC sets on the slave. If it cannot be read, the
  // defaults of LineSettings are returned.
  LineSettings currentSettings() const {
    LineSettings line;
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return line;
    static constexpr struct {
      speed_t code;
      uint32_t baud;
    } kSpeeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
                   {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
                   {B230400, 230400}, {B460800, 460800}, {B921600, 921600}, {B1000000, 1000000}};
    speed_t code = ::cfgetospeed(&t);
    for (const auto& s : kSpeeds) {
      // A speed missing from the table leaves the default baud in place.
      if (s.code == code) line.baud = s.baud;
    }
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    for (uint8_t i = 0; i < 4; ++i) {
      // The index gives the size: CS7 is entry 2, so 5 + 2 = 7 data bits.
      if ((t.c_cflag & CSIZE) == kSizes[i]) line.dataBits = static_cast<uint8_t>(5 + i);
    }
    if (t.c_cflag & PARENB) {
      bool odd = (t.c_cflag & PARODD) != 0;
      // CMSPAR makes the parity bit constant, and PARODD then picks its value: set is Mark, clear
      // is Space.
      if (t.c_cflag & CMSPAR) line.parity = odd ? Parity::Mark : Parity::Space;
      else line.parity = odd ? Parity::Odd : Parity::Even;
    }
    line.stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    return line;
  }

  int master_;
  int wakeFd_;
  std::string slave_;
  std::atomic<bool> connected_{false};
  LineSettings last_;
  bool pendingSettings_ = false;
  std::vector<uint8_t> held_;  // data that came with the Connected event
  std::mutex txMu_;
};

}  // namespace

std::unique_ptr<BoxEnd> BoxEnd::listenVirtual(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the final zero, which comes from the zeroed addr because memcpy copies
  // only the path's own bytes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "virtual port: socket path empty or too long: " + path;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  struct stat st{};
  // Only an old socket is replaced; any other file there is left alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Non-blocking, so accept4() in next() cannot hang when a waiting PC has gone again after
  // poll().
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errnoText("virtual port: socket", errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    *error = errnoText("virtual port: cannot listen at " + path, errno);
    ::close(fd);
    return nullptr;
  }
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    *error = errnoText("virtual port: eventfd", errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<VirtualServer>(fd, wakeFd, path);
}

std::unique_ptr<BoxEnd> BoxEnd::createPty(std::string* error) {
  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = errnoText("pty: posix_openpt", errno);
    return nullptr;
  }
  char slave[128];
  termios t{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0 ||
      ::tcgetattr(master, &t) != 0) {
    *error = errnoText("pty: set-up", errno);
    ::close(master);
    return nullptr;
  }
  // Raw from the start: no echo of the box's bytes back to it before the PC
  // configures the port.
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    *error = errnoText("pty: eventfd", errno);
    ::close(master);
    return nullptr;
  }
  // Must come after the switch to raw mode: the constructor takes its baseline there, and a later
  // switch would pass for the PC's arrival.
  return std::make_unique<PtyEnd>(master, wakeFd, slave);
}

}  // namespace plat::serial
