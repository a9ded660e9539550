// Serial ports: the replacement for the Windows serial API on "\\.\COMn".
//
// COMn is looked up in $QUARVO_COMPORTS_DIR (default /etc/quarvo/comports;
// read on every call). An entry "COMn" there is a symlink to a tty (driven
// with termios) or to the Unix socket of a virtual port (a simulator's end of
// a line; protocol in platform/posix/serial/vport.h). With no entry, COMn is
// /dev/ttyS(n-1).
//
// Every call returns failure by value (Result); nothing throws across this
// interface except std::bad_alloc.
//
// The box end of a line (BoxEnd) serves a virtual port socket or a pty; the
// simulator builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace plat::serial {

enum class Error {
  None = 0,
  NotFound,     // no such port (no entry, no device, no socket)
  Busy,         // another program or object holds the port
  Access,       // permission denied
  BadArgument,  // a setting the port cannot take (baud rate, framing, port 0)
  Io,           // the system reported an I/O error
  Closed,       // the port is closed, unplugged, or the other end went away
  Timeout,      // only from waitEvent and BoxEnd::next
  Cancelled,    // the cancel event was set
  Protocol,     // a virtual port's peer sent a malformed message
};

struct Result {
  Error error = Error::None;
  size_t count = 0;     // bytes moved by read / write (also when failing part way)
  uint32_t events = 0;  // waitEvent: the events that happened (kEv*)
  std::string text;     // empty on success; what failed and why otherwise

  bool ok() const { return error == Error::None; }
  static Result fail(Error e, std::string why) { return Result{e, 0, 0, std::move(why)}; }
};

// "None" for Error::None, otherwise a short name ("Busy", "Timeout", ...).
const char* errorName(Error e);

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OneAndHalf = 1, Two = 2 };

// Framing of the line. Handshake is always off (no RTS/CTS, no XON/XOFF):
// every caller of this system drives the lines itself.
struct LineSettings {
  uint32_t baud = 9600;
  uint8_t dataBits = 8;  // 5..8
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  bool operator==(const LineSettings&) const = default;
  // Bits on the wire per character: start + data + parity + stop (10 for 8N1).
  unsigned bitsPerChar() const;
};

inline constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Read and write time-outs with the meaning of Windows COMMTIMEOUTS:
// * read total = readTotalMultiplier * n + readTotalConstant (both 0: none);
// * readInterval: longest gap between two bytes once the first has come
//   (0: not used);
// * readInterval = kMaxDword with both totals 0: return at once with what is
//   there;
// * readInterval = kMaxDword, readTotalMultiplier = kMaxDword and
//   0 < readTotalConstant < kMaxDword: return as soon as any byte is there,
//   waiting at most readTotalConstant for the first;
// * all zero: a read waits until all n bytes have come.
// A read that ends by time-out succeeds with the bytes it got (count < n).
// write total = writeTotalMultiplier * n + writeTotalConstant (both 0: none).
struct Timeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
  bool operator==(const Timeouts&) const = default;
};

// purge() flags.
inline constexpr uint32_t kPurgeRx = 0x1;  // drop received bytes not yet read
inline constexpr uint32_t kPurgeTx = 0x2;  // drop bytes not yet sent

// waitEvent() events (the Windows EV_* values).
inline constexpr uint32_t kEvRxChar = 0x0001;   // a byte came in since the last report
inline constexpr uint32_t kEvTxEmpty = 0x0004;  // the last byte written has left

struct ModemStatus {
  bool cts = false;
  bool dsr = false;
  bool ring = false;
  bool cd = false;  // carrier detect (RLSD)
};

enum class Kind { Tty, Virtual };

// One COM port, opened exclusively. A second open of the same port, by this
// or another process, fails with Error::Busy while this one holds it.
//
// Threads: read/waitEvent and write may run on different threads at the same
// time; the setters may be called from any thread. close() (and the
// destructor) wakes threads blocked in read, write or waitEvent; they return
// Error::Closed. The object itself must outlive those calls.
//
// Received bytes are gathered by a reader thread into the input queue (as the
// Windows driver does), so inQueue() and kEvRxChar behave as callers expect.
class Port {
 public:
  Port();
  ~Port();
  Port(Port&&) noexcept;
  Port& operator=(Port&&) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens COMn (see the top of this file); number 0 is a BadArgument.
  // A newly opened port has DTR and RTS as the device leaves them, the
  // settings of the device (9600 8N1 for a virtual port) and all time-outs 0.
  Result open(unsigned number);
  // Opens a tty or a virtual port socket by its path.
  Result openPath(const std::string& path);
  void close();
  bool isOpen() const;
  Kind kind() const;
  const std::string& path() const;  // what was opened (after symlinks)

  // Applies baud rate and framing; handshake off. Ttys take the standard
  // rates only (BadArgument otherwise); virtual ports take any rate > 0.
  Result configure(const LineSettings& line);
  LineSettings settings() const;  // as last applied (or found at the open)
  Result setTimeouts(const Timeouts& t);
  Timeouts timeouts() const;
  // Input queue size (bytes held before the reader stops taking more from
  // the device) and the output queue size that outFree() measures against.
  // Defaults: 65536 and 4096.
  Result setQueueSizes(size_t inBytes, size_t outBytes);

  Result setDtr(bool on);
  Result setRts(bool on);
  Result setBreak(bool on);
  Result purge(uint32_t flags);  // kPurge*
  // Ttys: the modem input lines. Virtual ports: CTS, DSR and CD on while the
  // other end is there.
  Result modemStatus(ModemStatus* status);

  // Reads up to n bytes into buf (the caller's) by the time-outs above. May
  // block. cancel (optional) ends the wait with Error::Cancelled; bytes got
  // until then are in buf and in count. Error::Closed once the queue is
  // empty and the port was closed or unplugged.
  Result read(void* buf, size_t n, Event* cancel = nullptr);
  // Writes all n bytes or fails; may block up to the write time-out (then
  // Error::Timeout with count = bytes written).
  Result write(const void* buf, size_t n, Event* cancel = nullptr);
  // Waits up to timeoutMs (kInfinite: no limit) for one of the events in mask
  // (kEv*). Result.events says which happened; Error::Timeout when none,
  // Error::Cancelled when cancel was set, Error::Closed when the port went.
  Result waitEvent(uint32_t mask, uint32_t timeoutMs, Event* cancel = nullptr);

  // The tty's file descriptor while the port is open (for a caller that
  // drives the tty itself); -1 for a virtual port or a closed port. The
  // descriptor stays the Port's: it is closed by close().
  intptr_t nativeHandle() const;

  size_t inQueue() const;   // received bytes waiting to be read
  size_t outQueue() const;  // written bytes not yet sent
  size_t outFree() const;   // output queue size minus outQueue(), at least 0

  struct Impl;  // opaque

 private:
  static Result openAs(Port& port, const std::string& path, const std::string& name);
  std::unique_ptr<Impl> impl_;
};

// Where COMn leads: the comports entry (symlink followed) or /dev/ttyS(n-1).
// Empty when number is 0.
std::string resolve(unsigned number);

struct PortInfo {
  unsigned number = 0;  // n of COMn
  std::string name;     // "COMn"
  std::string device;   // the tty or socket it leads to
  Kind kind = Kind::Tty;
};
// The ports present (the replacement for HARDWARE\DEVICEMAP\SERIALCOMM),
// ordered by number: every comports entry whose target exists, then each
// /dev/ttyS* with a UART behind it that no entry shadows. A tty without a
// COM number (ttyUSB*, ttyACM*) is reachable only through a comports entry.
std::vector<PortInfo> listPorts();

// ---------------------------------------------------------------------------
// The box end of a line: a virtual port server or a pty master.

struct LineEvent {
  enum class Type { Connected, Data, Lines, Settings, Break, Disconnected };
  Type type = Type::Data;
  std::vector<uint8_t> data;  // Data
  bool dtr = false;           // Lines
  bool rts = false;           // Lines
  LineSettings line;          // Settings
  bool breakOn = false;       // Break
};

// next() runs on one thread, send() on any; both may run at once.
class BoxEnd {
 public:
  virtual ~BoxEnd() = default;
  // Serves a virtual port: listens on a Unix socket at path (an old socket
  // file there is replaced). One PC at a time; a second connection while one
  // is there is closed at once. nullptr on failure with *error set.
  static std::unique_ptr<BoxEnd> listenVirtual(const std::string& path, std::string* error);
  // Creates a pty; path() is the slave a PC opens as a plain tty. A pty
  // carries data and the slave's termios settings (seen by polling), not
  // modem lines or breaks.
  static std::unique_ptr<BoxEnd> createPty(std::string* error);

  // Socket path or pty slave path.
  virtual const std::string& path() const = 0;
  // Waits up to timeoutMs for the next thing from the PC. Error::Timeout
  // when nothing came, Cancelled when cancel was set. A malformed message
  // from the PC drops that connection and is reported as Disconnected (with
  // the reason in the Result's text).
  virtual Result next(LineEvent* event, uint32_t timeoutMs, Event* cancel) = 0;
  // Sends bytes to the PC; Error::Closed when no PC is there. Blocks only
  // while the PC's side is full.
  virtual Result send(const uint8_t* data, size_t n) = 0;
  virtual bool connected() const = 0;
  // Drops the PC's connection (an unplugged cable). Virtual ports only; a
  // pty cannot drop its slave (Error::BadArgument).
  virtual Result disconnect() = 0;
  // The modem lines the PC sees (CTS, DSR, RING, CD), now and for every
  // later connection (sent first on each); before the first call they are
  // on but RING. Virtual
  // ports only; a pty has no modem lines (Error::BadArgument).
  virtual Result setModem(const ModemStatus& status) = 0;
};

}  // namespace plat::serial
