// COM port names, the comports folder and the list of present ports.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/serial.h"
#include "posix/serial/backend.h"

namespace plat::serial {

namespace {

// Turns COM numbers into device paths and lists the ports that exist, with small errno helpers for
// the backends. A number is looked up as an entry of the comports folder first; without one it
// falls back to a ttyS node. The listing goes the same way: folder first, then /dev, so a folder
// entry hides the ttyS node of its number. Both passes fill a map keyed by number, which gives the
// list its order.
std::string comportsDir() {
  const char* dir = std::getenv("QUARVO_COMPORTS_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/etc/quarvo/comports";
}

// "COM12" -> 12; 0 for anything else.
unsigned comNumber(const std::string& name) {
  // One to three digits, so n stays within 999 and cannot overflow. COM0 gives 0 and is turned
  // down like any other name.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
  unsigned n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return n;
}

// A /dev/ttyS* node is present in the system for every possible UART; only
// those with a UART behind them are real ports.
bool uartPresent(const std::string& dev) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming our controlling terminal.
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;  // held exclusively by someone: present
  serial_struct info{};
  bool present = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return present;
}

}  // namespace

const char* errorName(Error e) {
  static constexpr const char* kNames[] = {"None", "NotFound", "Busy", "Access", "BadArgument",
                                           "Io", "Closed", "Timeout", "Cancelled", "Protocol"};
  auto i = static_cast<size_t>(e);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

unsigned LineSettings::bitsPerChar() const {
  unsigned stop = stopBits == StopBits::One ? 1 : 2;
  // The leading 1 is the start bit: 8 data bits, no parity and one stop bit make 10. Any stop
  // setting other than One counts as 2.
  return 1 + dataBits + (parity == Parity::None ? 0 : 1) + stop;
}

std::string resolve(unsigned number) {
  if (number == 0) return {};
  std::string name = "COM" + std::to_string(number);
  std::string entry = comportsDir() + "/" + name;
  struct stat st{};
  // lstat sees the link itself, so a dangling entry does not fall through to the ttyS default.
  if (::lstat(entry.c_str(), &st) == 0) {
    char real[PATH_MAX];
    // A dangling link stays as it is, so the open reports it missing.
    return ::realpath(entry.c_str(), real) != nullptr ? std::string(real) : entry;
  }
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::vector<PortInfo> listPorts() {
  std::map<unsigned, PortInfo> ports;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& item : std::filesystem::directory_iterator(comportsDir(), ec)) {
    std::string name = item.path().filename().string();
    unsigned n = comNumber(name);
    if (n == 0) continue;
    struct stat st{};
    if (::stat(item.path().c_str(), &st) != 0) continue;  // dangling entry
    if (!S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode)) continue;
    ports[n] = PortInfo{n, name, resolve(n), S_ISSOCK(st.st_mode) ? Kind::Virtual : Kind::Tty};
  }
  for (const auto& item : std::filesystem::directory_iterator("/dev", ec)) {
    std::string file = item.path().filename().string();
    if (file.rfind("ttyS", 0) != 0 || file.size() == 4) continue;
    if (!std::all_of(file.begin() + 4, file.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // ttyS0 is COM1, the inverse of the fallback in resolve().
    unsigned n = static_cast<unsigned>(std::strtoul(file.c_str() + 4, nullptr, 10)) + 1;
    // The map is asked first, so a number the folder has taken is not opened here.
    if (ports.count(n) != 0 || !uartPresent(item.path().string())) continue;
    ports[n] = PortInfo{n, "COM" + std::to_string(n), item.path().string(), Kind::Tty};
  }
  std::vector<PortInfo> list;
  for (auto& [n, info] : ports) list.push_back(std::move(info));
  return list;
}

namespace detail {

bool isSocket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Error errorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return Error::NotFound;
    case EACCES:
    case EPERM:
      return Error::Access;
    case EBUSY:
      return Error::Busy;
    default:
      return Error::Io;
  }
}

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace detail

}  // namespace plat::serial
