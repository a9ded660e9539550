/*
 * Carries bytes between the platform's serial port and the library, logging both directions when
 * the log is on. open() comes first, then setup(), and restore() has to run before close() because
 * it needs the port still open. The single-byte read and the clearing of the input go through
 * read(), so its lock and logging apply to them too.
 */
#include "ComPort.h"

#include "platform/time.h"

namespace quzarserial {
namespace {

namespace ps = plat::serial;

unsigned long long ms() { return plat::tickUs() / 1000; }

}  // namespace

bool ComPort::open(unsigned number, std::string* text) {
  const ps::Result r = port_.open(number);
  if (!r.ok()) {
    *text = "open failed, wrong or used COM port: \\\\.\\COM" + std::to_string(number);
    if (log_.on()) log_.write("\n%11llu %s", ms(), r.text.c_str());
    return false;
  }
  restore_ = false;
  return true;
}

bool ComPort::setup(uint32_t baud, std::string* text) {
  // 0 selects the default rate, which also keeps the division below defined. 115200 gives 83 us,
  // as the fraction is dropped.
  if (baud == 0) baud = 115200;
  byteTimeUs_ = 9600000u / baud;
  if (log_.on()) log_.write("\n%11llu SerTransByteTime: %lu us", ms(), static_cast<unsigned long>(byteTimeUs_));
  // Each step runs only if the one before it succeeded, so r ends up holding the first failure.
  ps::Result r = port_.setQueueSizes(kInQueue, kOutQueue);
  if (r.ok()) r = port_.purge(ps::kPurgeRx | ps::kPurgeTx);
  // No read time-outs: a read returns what is there.
  if (r.ok()) r = port_.setTimeouts(ps::Timeouts{ps::kMaxDword, 0, 0, 0, 0});
  if (r.ok()) {
    // The found settings are saved before configure() replaces them, so restore() can try to put
    // them back even when configure() fails.
    found_ = port_.settings();
    restore_ = true;
    r = port_.configure(ps::LineSettings{baud});
  }
  if (!r.ok()) {
    *text = "QZ-DLL - init COM: " + r.text;
    return false;
  }
  return true;
}

void ComPort::restore() {
  if (restore_ && port_.isOpen()) port_.configure(found_);
  restore_ = false;
}

void ComPort::close() { port_.close(); }

plat::serial::Port ComPort::release() {
  // Holding both locks means no read() or write() is using the port while it is moved away.
  std::lock_guard<std::mutex> r(readMu_);
  std::lock_guard<std::mutex> w(writeMu_);
  plat::serial::Port kept = std::move(port_);
  port_ = plat::serial::Port();
  restore_ = false;
  return kept;
}

size_t ComPort::read(uint8_t* buf, size_t n) {
  std::lock_guard<std::mutex> lock(readMu_);
  // The count and the read share one lock, so two readers cannot both claim the same bytes.
  const size_t there = std::min(n, port_.inQueue());
  if (there == 0) return 0;
  const ps::Result r = port_.read(buf, there);
  if (log_.on() && r.count > 0) {
    log_.write("\n%11llu rx: ", ms());
    for (size_t i = 0; i < r.count; ++i) log_.write("%02x ", buf[i]);
  }
  return r.count;
}

size_t ComPort::write(const uint8_t* buf, size_t n) {
  std::lock_guard<std::mutex> lock(writeMu_);
  const uint64_t until = plat::tickUs() + uint64_t{kWriteRoomMs} * 1000;
  bool waited = false;
  // The lock stays held during this wait, so a second writer is blocked until the first has
  // finished or given up.
  while (port_.outFree() < n && plat::tickUs() < until) {
    if (!waited && log_.on()) {
      log_.write("\n%11llu DrWriteCOM wait on free buffer, %lu of %lu bytes", ms(),
                 static_cast<unsigned long>(port_.outFree()), static_cast<unsigned long>(n));
    }
    waited = true;
    plat::sleepUnscaled(1);
  }
  size_t written = 0;
  // The loop may have ended on the clock, so the room is checked again; with too little of it
  // nothing is written.
  if (port_.outFree() >= n) {
    const ps::Result r = port_.write(buf, n);
    written = r.count;
  }
  if (log_.on()) {
    if (written < n) {
      log_.write("\n%11llu tx-TIMEOUT, following is not send!! - only %u bytes written!", ms(),
                 static_cast<unsigned>(written));
    }
    log_.write("\n%11llu tx: ", ms());
    for (size_t i = 0; i < n; ++i) log_.write("%02x ", buf[i]);
  }
  return written;
}

int ComPort::readByteNow() {
  uint8_t b = 0;
  return read(&b, 1) == 1 ? b : -1;
}

void ComPort::waitSent(uint32_t timeoutMs) {
  const uint64_t until = plat::tickUs() + uint64_t{timeoutMs} * 1000;
  while (port_.outQueue() > 0 && plat::tickUs() < until) plat::sleepUnscaled(1);
}

void ComPort::clearInput() {
  if (log_.on()) log_.write("\n%11llu rx: DrClearCOMsoft started", ms());
  // Bounded: a line that never goes quiet (noise, a flooding box) ends it
  // after about five seconds.
  for (int pass = 0; pass < 100; ++pass) {
    size_t got = 0;
    while (readByteNow() >= 0) ++got;
    if (got == 0) return;
    plat::pause(50);
  }
}

bool ComPort::carrier() {
  ps::ModemStatus s;
  // A failed status query counts as no carrier.
  return port_.modemStatus(&s).ok() && s.cd;
}

bool ComPort::waitReceived(uint32_t timeoutMs, plat::Event* cancel) {
  const ps::Result r = port_.waitEvent(ps::kEvRxChar, timeoutMs, cancel);
  return r.ok() && (r.events & ps::kEvRxChar) != 0;
}

}  // namespace quzarserial
