// A tty behind a Port: termios settings, modem lines by ioctl, exclusive use
// by flock and TIOCEXCL.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/serial/backend.h"
#include "posix/serial/fdwait.h"

namespace plat::serial::detail {

namespace {

// Drives a tty through termios and ioctls on a non-blocking descriptor, polling it next to an
// eventfd whenever it has to wait for input or room. Opening locks the device, sets raw mode and
// makes the eventfd before the backend object exists; from then on the object owns both
// descriptors. Waking writes to the eventfd and nothing reads it back, so one wake also ends later
// waits. Line settings are not cached but read back from the device.
struct Speed {
  uint32_t baud;
  speed_t code;
};

// Searched both ways: by baud in configure(), by code in settings().
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

struct DataBits {
  uint8_t bits;
  tcflag_t flag;
};
constexpr DataBits kDataBits[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// A device without modem lines (a pty, some adapters) answers these.
bool noModemLines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

class TtyBackend final : public Backend {
 public:
  TtyBackend(int fd, int wakeFd, std::string name) : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}
  ~TtyBackend() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  Kind kind() const override { return Kind::Tty; }
  intptr_t nativeHandle() const override { return fd_; }

  long receive(uint8_t* buf, size_t max, std::string* why) override {
    plat::detail::Deadline forever(kInfinite);
    short revents = 0;
    FdWait w = waitFd(fd_, POLLIN, wakeFd_, nullptr, forever, &revents);
    if (w == FdWait::Woken) return kReceiveWoken;
    if (w == FdWait::Ready) {
      ssize_t r = ::read(fd_, buf, max);
      if (r > 0) return r;
      // Ready but nothing to read yet, or interrupted: wait again. A read of 0 is instead taken as
      // the end of the device.
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return receive(buf, max, why);
      *why = name_ + ": the device has gone away";
      return kReceiveGone;
    }
    *why = name_ + (w == FdWait::Hangup ? ": the device has gone away" : ": waiting for input failed");
    return kReceiveGone;
  }

  void wake() override {
    uint64_t one = 1;
    // Only an interrupted write is repeated. EAGAIN would mean the counter is full, and then the
    // descriptor is readable already.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  Result send(const uint8_t* data, size_t n, uint32_t timeoutMs, Event* cancel, size_t* sent) override {
    plat::detail::Deadline deadline(timeoutMs);
    *sent = 0;
    while (*sent < n) {
      // Writes first and polls only when the device takes nothing, so data that fits goes out even
      // with a time-out of 0. For 100 bytes, a write may take 60, the next report EAGAIN, and
      // after the wait the last 40 follow; *sent stays right on a failure in between.
      ssize_t r = ::write(fd_, data + *sent, n - *sent);
      if (r > 0) {
        *sent += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        // Saved first, as building the text could change errno.
        int err = errno;
        // EIO is what a tty gives after a hangup, so it is reported as Closed.
        return Result::fail(err == EIO ? Error::Closed : Error::Io, errnoText(name_ + ": write", err));
      }
      Result failed = writeWaitFailure(
          waitFd(fd_, POLLOUT, wakeFd_, cancel, deadline), name_,
          "the device has gone away");
      if (!failed.ok()) return failed;
    }
    return Result{};
  }

  Result configure(const LineSettings& line) override {
    const Speed* speed = nullptr;
    for (const Speed& s : kSpeeds) {
      if (s.baud == line.baud) speed = &s;
    }
    const DataBits* bits = nullptr;
    for (const DataBits& d : kDataBits) {
      if (d.bits == line.dataBits) bits = &d;
    }
    // Both lookups are judged before the device is touched, so a bad request leaves the line as it
    // was.
    if (speed == nullptr) return Result::fail(Error::BadArgument, name_ + ": baud rate " + std::to_string(line.baud) + " not supported");
    if (bits == nullptr) return Result::fail(Error::BadArgument, name_ + ": data bits must be 5 to 8");
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return Result::fail(Error::Io, errnoText(name_ + ": tcgetattr", errno));
    ::cfmakeraw(&t);
    // cfmakeraw leaves IXOFF, IXANY and INPCK alone, so they are cleared here: no software flow
    // control and no parity check on input.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // CSIZE is a field of several bits and must be emptied before a size is or-ed in, or an
    // earlier CS8 would survive a request for 5 bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the carrier line, and CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD | bits->flag;
    switch (line.parity) {
      case Parity::None: break;
      case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
      case Parity::Even: t.c_cflag |= PARENB; break;
      // CMSPAR makes the parity bit constant: 1 with PARODD, 0 without.
      case Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
      case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    // Any setting but One becomes CSTOPB, so settings() reads it back as Two.
    if (line.stopBits != StopBits::One) t.c_cflag |= CSTOPB;
    // With VMIN and VTIME at 0 a read returns at once; the waiting is left to poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed->code);
    ::cfsetospeed(&t, speed->code);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Result::fail(Error::BadArgument, errnoText(name_ + ": tcsetattr", errno));
    return Result{};
  }

  LineSettings settings() const override {
    LineSettings line;
    termios t{};
    // On failure the caller gets the defaults of LineSettings; likewise, a speed missing from the
    // table leaves the default baud.
    if (::tcgetattr(fd_, &t) != 0) return line;
    speed_t code = ::cfgetospeed(&t);
    for (const Speed& s : kSpeeds) {
      if (s.code == code) line.baud = s.baud;
    }
    for (const DataBits& d : kDataBits) {
      if ((t.c_cflag & CSIZE) == d.flag) line.dataBits = d.bits;
    }
    if (t.c_cflag & PARENB) {
      bool odd = (t.c_cflag & PARODD) != 0;
      if (t.c_cflag & CMSPAR) line.parity = odd ? Parity::Mark : Parity::Space;
      else line.parity = odd ? Parity::Odd : Parity::Even;
    }
    line.stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    return line;
  }

  Result setDtr(bool on) override { return modemLine(TIOCM_DTR, on, "DTR"); }
  Result setRts(bool on) override { return modemLine(TIOCM_RTS, on, "RTS"); }

  Result setBreak(bool on) override {
    if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0 && !noModemLines(errno)) {
      return Result::fail(Error::Io, errnoText(name_ + ": break", errno));
    }
    return Result{};
  }

  // Drops only what the kernel holds; bytes already in the Port's queue are cleared by
  // Port::purge().
  void purgeRx() override { ::tcflush(fd_, TCIFLUSH); }
  void purgeTx() override { ::tcflush(fd_, TCOFLUSH); }

  size_t outQueue() const override {
    int n = 0;
    // A device that cannot tell counts as empty, so a wait for TxEmpty ends instead of polling on.
    if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  Result modemStatus(ModemStatus* status) override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
      if (!noModemLines(errno)) return Result::fail(Error::Io, errnoText(name_ + ": modem status", errno));
      // No modem lines (a pty): report them on, as a null-modem cable would.
      *status = ModemStatus{true, true, false, true};
      return Result{};
    }
    *status = ModemStatus{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_RNG) != 0,
                          (bits & TIOCM_CD) != 0};
    return Result{};
  }

 private:
  // A device without modem lines takes the call without effect, as Windows
  // drivers of such ports do.
  Result modemLine(int bit, bool on, const char* what) {
    // TIOCMBIS and TIOCMBIC change just the given bit, so DTR and RTS do not disturb each other.
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !noModemLines(errno)) {
      return Result::fail(Error::Io, errnoText(name_ + ": " + what, errno));
    }
    return Result{};
  }

  int fd_;
  int wakeFd_;
  std::string name_;
};

std::unique_ptr<Backend> openTty(const std::string& path, const std::string& name, Result* result) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    *result = Result::fail(errorFromErrno(err), errnoText(name + ": cannot open " + path, err));
    return nullptr;
  }
  // Closing fd also gives up the flock. The eventfd is made last, so no failure path has a second
  // descriptor to close.
  auto fail = [&](Error e, std::string text) {
    ::close(fd);
    *result = Result::fail(e, std::move(text));
    return nullptr;
  };
  if (!::isatty(fd)) return fail(Error::BadArgument, name + ": " + path + " is not a tty");
  // The lock belongs to this open of the device, so a second open gets Busy even within the same
  // process. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(Error::Busy, name + ": the port is in use");
    return fail(Error::Io, errnoText(name + ": flock", errno));
  }
  // Keeps other openers out (except root, which flock still stops above).
  ::ioctl(fd, TIOCEXCL);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(Error::Io, errnoText(name + ": tcgetattr", errno));
  ::cfmakeraw(&t);
  // Speed and character format stay as found until configure() sets them.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(Error::Io, errnoText(name + ": tcsetattr", errno));
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return fail(Error::Io, errnoText(name + ": eventfd", errno));
  *result = Result{};
  return std::make_unique<TtyBackend>(fd, wakeFd, name);
}

}  // namespace plat::serial::detail
