// A virtual port behind a Port: the PC's end of the socket protocol of
// vport.h.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <algorithm>
#include <chrono>

#include "posix/serial/backend.h"
#include "posix/serial/fdwait.h"
#include "posix/serial/vport.h"

namespace plat::serial::detail {

// Plays a serial port over a connected Unix stream socket. openVirtual() locks, connects and
// builds the backend, then takes the first modem message before handing the object out. After that
// receive() decodes socket bytes into a buffer and the modem state, while send(), configure() and
// the line setters encode messages that sendMessage() writes whole. txMu_ keeps outgoing messages
// from mixing, rxMu_ guards received bytes, modem state and line settings, and modelMu_ guards the
// output queue estimate. Where these locks nest, the order is txMu_, modelMu_, rxMu_; another
// order could deadlock.
class VirtualBackend final : public Backend {
 public:
  VirtualBackend(int sock, int lockFd, int wakeFd, std::string name)
      : sock_(sock), lockFd_(lockFd), wakeFd_(wakeFd), name_(std::move(name)) {}
  ~VirtualBackend() override {
    ::close(sock_);
    ::close(wakeFd_);
    ::close(lockFd_);  // releases the flock
  }

  Kind kind() const override { return Kind::Virtual; }

  // Buffered bytes go out before gone_ is looked at, so data decoded ahead of a protocol error
  // reaches the caller before kReceiveGone does. A chunk that holds only MODEM messages updates
  // modem_ and the loop waits again.
  long receive(uint8_t* buf, size_t max, std::string* why) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(rxMu_);
        if (!pending_.empty()) {
          // With 4096 bytes pending and max 1000, this call hands out 1000 and keeps 3096 for
          // later calls.
          size_t n = std::min(max, pending_.size());
          std::memcpy(buf, pending_.data(), n);
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
          return static_cast<long>(n);
        }
      }
      if (gone_) {
        *why = goneWhy_;
        return kReceiveGone;
      }
      plat::detail::Deadline forever(kInfinite);
      // No lock is held while waiting, so purgeRx(), settings() and modemStatus() can run
      // meanwhile.
      FdWait w = waitFd(sock_, POLLIN, wakeFd_, nullptr, forever);
      if (w == FdWait::Woken) return kReceiveWoken;
      uint8_t chunk[4096];
      // A wait that ends neither Ready nor Woken becomes r = 0, the value recv() gives at end of
      // stream, so both take the gone path below.
      ssize_t r = w == FdWait::Ready ? ::recv(sock_, chunk, sizeof chunk, 0) : 0;
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) return goneWith(name_ + ": the other end closed the virtual port", why);
      std::vector<vport::Message> messages;
      bool good = decoder_.feed(chunk, static_cast<size_t>(r), &messages);
      for (vport::Message& m : messages) {
        if (m.type == vport::kData) {
          std::lock_guard<std::mutex> lock(rxMu_);
          pending_.insert(pending_.end(), m.data.begin(), m.data.end());
        } else if (m.type == vport::kModem) {
          std::lock_guard<std::mutex> lock(rxMu_);
          modem_ = m.modem;
        }
      }
      // The shutdown ends the connection in both directions, but the descriptor stays open until
      // the destructor. The loop then goes round again to empty pending_ before it reports the
      // decoder's error.
      if (!good) {
        ::shutdown(sock_, SHUT_RDWR);
        // Bytes of good messages before the bad one are still delivered.
        gone_ = true;
        goneWhy_ = name_ + ": " + decoder_.error();
      }
    }
  }

  void wake() override {
    uint64_t one = 1;
    // Only EINTR is retried. EAGAIN means the counter is full, and a full counter already makes
    // wakeFd_ readable.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // One deadline covers the whole call, and txMu_ is held throughout, so control messages wait
  // until it ends. *sent grows only after a whole message is written: 10000 bytes go as 4096, 4096
  // and 1808, and a timeout before the third leaves it at 8192.
  Result send(const uint8_t* data, size_t n, uint32_t timeoutMs, Event* cancel, size_t* sent) override {
    plat::detail::Deadline deadline(timeoutMs);
    *sent = 0;
    std::lock_guard<std::mutex> lock(txMu_);
    while (*sent < n) {
      size_t chunk = std::min(n - *sent, vport::kMaxData);
      std::vector<uint8_t> message;
      vport::encodeData(data + *sent, chunk, &message);
      Result r = sendMessage(message, deadline, cancel);
      if (!r.ok()) return r;
      *sent += chunk;
      queueForLine(chunk);
    }
    return Result{};
  }

  Result configure(const LineSettings& line) override {
    // Decoder::finish() applies the same limits to baud and data bits; a value outside them would
    // be a protocol error at the other end.
    if (line.baud == 0 || line.dataBits < 5 || line.dataBits > 8) {
      return Result::fail(Error::BadArgument, name_ + ": bad line settings");
    }
    std::vector<uint8_t> message;
    vport::encodeSettings(line, &message);
    Result r = control(message);
    if (r.ok()) {
      // line_ changes only once the message is written, so after a failure settings() and the
      // queue model keep the old values. Success means written to the socket, not acknowledged:
      // the protocol has no reply message.
      std::lock_guard<std::mutex> lock(rxMu_);
      line_ = line;
    }
    return r;
  }

  LineSettings settings() const override {
    std::lock_guard<std::mutex> lock(rxMu_);
    return line_;
  }

  Result setDtr(bool on) override { return lines(&dtr_, on); }
  Result setRts(bool on) override { return lines(&rts_, on); }

  Result setBreak(bool on) override {
    std::vector<uint8_t> message;
    vport::encodeBreak(on, &message);
    return control(message);
  }

  void purgeRx() override {
    std::lock_guard<std::mutex> lock(rxMu_);
    pending_.clear();
  }
  void purgeTx() override {}  // every byte written is already on its way

  // The socket's own queue count is in kernel buffer units (hundreds of
  // bytes per small write), not bytes, and the box end takes bytes off the
  // socket in bursts; so the output queue is modelled as a UART would hold
  // it: bytes written leave at the line's rate.
  size_t outQueue() const override {
    std::lock_guard<std::mutex> lock(modelMu_);
    return drainedTo(std::chrono::steady_clock::now());
  }

  intptr_t nativeHandle() const override { return -1; }

  // The box end sends its modem lines first on every connection: taken here,
  // before the port is handed out, so the first modemStatus() already tells
  // the truth. Anything else first is left for the reader thread.
  void takeFirstModemMessage() {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, kFirstMessageMs) <= 0) return;
    uint8_t m[vport::kHeaderSize + 1];
    // MSG_PEEK leaves the bytes in the socket. Unless all four are there and start with a MODEM
    // header of length 1, nothing is consumed and receive() still starts at a message boundary.
    if (::recv(sock_, m, sizeof m, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof m)) return;
    if (m[0] != vport::kModem || m[1] != 1 || m[2] != 0) return;
    std::vector<vport::Message> messages;
    // decoder_ is used here without a lock, so receive() must not be running yet.
    if (::recv(sock_, m, sizeof m, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof m) ||
        !decoder_.feed(m, sizeof m, &messages) || messages.size() != 1) {
      return;
    }
    std::lock_guard<std::mutex> lock(rxMu_);
    modem_ = messages[0].modem;
  }

  Result modemStatus(ModemStatus* status) override {
    if (gone_) {
      *status = ModemStatus{};
      return Result{};
    }
    std::lock_guard<std::mutex> lock(rxMu_);
    *status = modem_;
    return Result{};
  }

 private:
  long goneWith(std::string why, std::string* out) {
    gone_ = true;
    goneWhy_ = std::move(why);
    *out = goneWhy_;
    return kReceiveGone;
  }

  Result lines(bool* line, bool on) {
    // A LINES message carries both lines, so storing one and encoding the pair must happen under
    // one hold of txMu_. Otherwise setDtr() and setRts() running together could send a stale value
    // last.
    std::lock_guard<std::mutex> lock(txMu_);
    *line = on;
    std::vector<uint8_t> message;
    vport::encodeLines(dtr_, rts_, &message);
    plat::detail::Deadline deadline(kControlTimeoutMs);
    return sendMessage(message, deadline, nullptr);
  }

  Result control(const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lock(txMu_);
    plat::detail::Deadline deadline(kControlTimeoutMs);
    return sendMessage(message, deadline, nullptr);
  }

  // Sends one whole message. Once its first byte is out the message is
  // finished whatever the deadline, so the stream never holds half a message.
  Result sendMessage(const std::vector<uint8_t>& m, const plat::detail::Deadline& deadline, Event* cancel) {
    size_t off = 0;
    plat::detail::Deadline forever(kInfinite);
    while (off < m.size()) {
      // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. MSG_DONTWAIT makes
      // a full socket return EAGAIN, which leaves the waiting to waitFd() with its deadline and
      // cancel event.
      ssize_t r = ::send(sock_, m.data() + off, m.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        return Result::fail(Error::Closed, errnoText(name_ + ": the other end closed the virtual port", errno));
      }
      // Until the first byte is out, giving up leaves the stream at a message boundary. With 1000
      // of 4099 bytes out, stopping would make the peer take the next header for payload, so
      // cancel and deadline are dropped.
      bool started = off > 0;
      Result failed = writeWaitFailure(
          waitFd(sock_, POLLOUT, wakeFd_, started ? nullptr : cancel, started ? forever : deadline), name_,
          "the other end closed the virtual port");
      if (!failed.ok()) return failed;
    }
    return Result{};
  }

  static constexpr uint32_t kControlTimeoutMs = 2000;
  static constexpr int kFirstMessageMs = 500;

  // Bytes still "in the UART" at time now (modelMu_ held).
  size_t drainedTo(std::chrono::steady_clock::time_point now) const {
    if (backlog_ == 0) return 0;
    LineSettings line;
    {
      std::lock_guard<std::mutex> lock(rxMu_);
      line = line_;
    }
    // At 9600 baud and 10 bits per character this is 0.00096 bytes per microsecond. Of 100 bytes
    // stamped 50 ms ago, 48 have left and 52 remain.
    const double bytesPerUs = static_cast<double>(line.baud) / line.bitsPerChar() / 1e6;
    const double gone = std::chrono::duration<double, std::micro>(now - stamp_).count() * bytesPerUs;
    // Comparing first keeps the unsigned subtraction from wrapping once more time has passed than
    // the backlog needs.
    return gone >= static_cast<double>(backlog_) ? 0 : backlog_ - static_cast<size_t>(gone);
  }

  void queueForLine(size_t n) {
    std::lock_guard<std::mutex> lock(modelMu_);
    const auto now = std::chrono::steady_clock::now();
    // The remainder is worked out from the old stamp_, so stamp_ must move afterwards. With 52
    // bytes left, adding 10 gives 62 as of now.
    backlog_ = drainedTo(now) + n;
    stamp_ = now;
  }

  int sock_;
  int lockFd_;
  int wakeFd_;
  std::string name_;
  vport::Decoder decoder_{false};  // used by the reader thread only
  std::atomic<bool> gone_{false};
  std::string goneWhy_;  // written before gone_ is set, by the reader thread

  mutable std::mutex rxMu_;
  std::vector<uint8_t> pending_;
  // In the order CTS, DSR, RING, CD; these values stand until a MODEM message arrives.
  ModemStatus modem_{true, true, false, true};
  LineSettings line_;

  mutable std::mutex modelMu_;  // the output queue model below
  size_t backlog_ = 0;          // bytes in the model at stamp_
  std::chrono::steady_clock::time_point stamp_{};

  std::mutex txMu_;
  bool dtr_ = false;
  bool rts_ = false;
};

std::unique_ptr<Backend> openVirtual(const std::string& path, const std::string& name, Result* result) {
  char real[PATH_MAX];
  // Resolving symbolic links first gives every path to one socket the same lock file.
  if (::realpath(path.c_str(), real) == nullptr) {
    int err = errno;
    *result = Result::fail(errorFromErrno(err), errnoText(name + ": cannot open " + path, err));
    return nullptr;
  }
  std::string lockPath = std::string(real) + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) {
    int err = errno;
    *result = Result::fail(errorFromErrno(err), errnoText(name + ": cannot open lock file " + lockPath, err));
    return nullptr;
  }
  // LOCK_NB makes a port that is already held fail at once with EWOULDBLOCK, reported as Busy,
  // instead of waiting for its holder.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    *result = err == EWOULDBLOCK ? Result::fail(Error::Busy, name + ": the port is in use")
                                 : Result::fail(Error::Io, errnoText(name + ": flock " + lockPath, err));
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= because strcpy() also writes the terminating zero, which must fit in sun_path.
  if (std::strlen(real) >= sizeof addr.sun_path) {
    ::close(lockFd);
    *result = Result::fail(Error::BadArgument, name + ": socket path too long: " + real);
    return nullptr;
  }
  std::strcpy(addr.sun_path, real);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close() may overwrite it.
    int err = errno;
    if (sock >= 0) ::close(sock);
    ::close(lockFd);
    // A refused connection means the socket file exists but nobody listens on it, so it counts as
    // a port that is not there.
    Error e = err == ECONNREFUSED ? Error::NotFound : errorFromErrno(err);
    *result = Result::fail(e, errnoText(name + ": no virtual port answers at " + real, err));
    return nullptr;
  }
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int err = errno;
    ::close(sock);
    ::close(lockFd);
    *result = Result::fail(Error::Io, errnoText(name + ": eventfd", err));
    return nullptr;
  }
  *result = Result{};
  // From here the backend owns all three descriptors; the failure paths above had to close theirs
  // by hand.
  auto backend = std::make_unique<VirtualBackend>(sock, lockFd, wakeFd, name);
  backend->takeFirstModemMessage();
  return backend;
}

}  // namespace plat::serial::detail
