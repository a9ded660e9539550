// Port: the input queue, its reader thread and the Windows time-out rules on
// top of a backend (tty or virtual port).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/serial.h"
#include "posix/serial/backend.h"
#include "posix/serial/queue.h"

namespace plat::serial {

using detail::InputQueue;
using Clock = std::chrono::steady_clock;

namespace {

// Moves received bytes from a backend into a queue on a thread of its own, and serves reads,
// writes and event waits with time-outs worked out here. The reader alternates between waiting for
// queue room and receiving, so a full queue stops it draining the device. Port calls on an open
// backend hold the io lock shared; the reader holds none, because closing joins it before the
// backend is dropped. Reads use the queue alone, so bytes queued before the device went away can
// still be taken.
constexpr size_t kDefaultInQueue = 65536;
constexpr size_t kDefaultOutQueue = 4096;
constexpr uint32_t kTxEmptyPollMs = 5;  // the device does not tell when its queue drains

uint32_t msUntil(Clock::time_point t) {
  // Rounds up, so 0.3 ms left gives 1 rather than a zero that would end the wait early. The cap
  // keeps a long finite wait from turning into kInfinite.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, kInfinite - 1));
}

// Time-out of a call in ms from a multiplier and a constant; kInfinite when
// both are 0.
uint32_t totalMs(uint32_t multiplier, uint32_t constant, size_t n) {
  if (multiplier == 0 && constant == 0) return kInfinite;
  // Multiplied in 64 bits, since a large multiplier times n would wrap in 32. Multiplier 2,
  // constant 100 and 50 bytes give 200 ms.
  uint64_t ms = static_cast<uint64_t>(multiplier) * n + constant;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, kInfinite - 1));
}

}  // namespace

struct Port::Impl {
  // Held shared by every call that uses the backend, exclusively by close().
  std::shared_mutex io;
  std::unique_ptr<detail::Backend> backend;
  std::string path;
  InputQueue queue;
  std::thread reader;

  mutable std::mutex mu;  // settings below
  Timeouts timeouts;
  size_t outSize = kDefaultOutQueue;
  uint64_t rxSeen = 0;           // queue arrivals already reported by waitEvent
  std::atomic<uint64_t> txDone{0};  // writes completed
  uint64_t txSeen = 0;           // writes already reported as TxEmpty

  // Runs until the queue is closed or the device is gone. A result that is neither data nor
  // kReceiveGone ends the loop only if the queue is closed; otherwise it goes round again.
  void readerLoop() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      size_t room = queue.waitForRoom();
      if (room == 0) return;
      std::string why;
      long r = backend->receive(buf.data(), std::min(room, buf.size()), &why);
      if (r > 0) {
        queue.push(buf.data(), static_cast<size_t>(r));
      } else if (r == detail::kReceiveGone) {
        queue.close(why);
        return;
      } else if (queue.closed(nullptr)) {
        return;
      }
    }
  }

  // The order matters. Closing the queue releases a reader waiting for room and gives it a reason
  // to stop; wake() gets it out of receive(), so the join can finish. The exclusive lock then
  // waits for calls still using the backend. A repeated call finds no thread and no backend, and
  // the queue keeps its first reason.
  void shutdown() {
    queue.close("the port was closed");
    if (backend) backend->wake();
    if (reader.joinable()) reader.join();
    std::unique_lock<std::shared_mutex> lock(io);
    backend.reset();
  }

  Result waitEvent(detail::Backend& backend, uint32_t mask, uint32_t timeoutMs, Event* cancel);

  Result closedResult() {
    std::string why;
    queue.closed(&why);
    return Result::fail(Error::Closed, path.empty() ? why : path + ": " + why);
  }
};

Port::Port() : impl_(std::make_unique<Impl>()) {}
Port::~Port() { close(); }
// Only the pointer moves, so the Impl the reader thread refers to stays where it is. The
// moved-from port has no Impl until it is opened again.
Port::Port(Port&&) noexcept = default;
Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    // Joins the old reader first; destroying an Impl with a running thread would terminate the
    // program.
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result Port::open(unsigned number) {
  if (number == 0) return Result::fail(Error::BadArgument, "COM0 is not a port");
  return openAs(*this, resolve(number), "COM" + std::to_string(number));
}

Result Port::openPath(const std::string& path) { return openAs(*this, path, path); }

Result Port::openAs(Port& port, const std::string& path, const std::string& name) {
  if (!port.impl_) port.impl_ = std::make_unique<Impl>();
  port.close();
  Impl& p = *port.impl_;
  Result r;
  std::unique_ptr<detail::Backend> backend = detail::isSocket(path) ? detail::openVirtual(path, name, &r)
                                                                    : detail::openTty(path, name, &r);
  if (!backend) return r;
  // Held until the reader has started, so no other call sees a half-opened port.
  std::unique_lock<std::shared_mutex> lock(p.io);
  p.backend = std::move(backend);
  p.path = path;
  {
    std::lock_guard<std::mutex> s(p.mu);
    p.timeouts = Timeouts{};
    p.outSize = kDefaultOutQueue;
    p.rxSeen = 0;
    // txDone runs on across opens; starting level with it keeps writes of an earlier open from
    // being reported as TxEmpty.
    p.txSeen = p.txDone.load();
  }
  // Must come before the thread starts: on a closed queue the reader would return at once.
  p.queue.reset(kDefaultInQueue);
  try {
    p.reader = std::thread([&p] { p.readerLoop(); });
  } catch (...) {
    p.backend.reset();
    p.queue.close("the port was closed");
    return Result::fail(Error::Io, name + ": cannot start the reader thread");
  }
  return Result{};
}

void Port::close() {
  if (impl_) impl_->shutdown();
}

bool Port::isOpen() const {
  if (!impl_) return false;
  std::shared_lock<std::shared_mutex> ioLock(impl_->io);
  return impl_->backend != nullptr;
}

Kind Port::kind() const {
  std::shared_lock<std::shared_mutex> lock(impl_->io);
  return impl_->backend ? impl_->backend->kind() : Kind::Tty;
}

const std::string& Port::path() const { return impl_->path; }

// Runs f(backend) holding the io lock shared, so close() cannot pull the
// backend away meanwhile; Error::Closed when the port is not open.
template <class F>
Result withBackend(Port::Impl* impl, F f) {
  if (impl == nullptr) return Result::fail(Error::Closed, "no port");
  std::shared_lock<std::shared_mutex> ioLock(impl->io);
  if (!impl->backend) return impl->closedResult();
  return f(*impl->backend);
}

Result Port::configure(const LineSettings& line) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return backend.configure(line); });
}

LineSettings Port::settings() const {
  std::shared_lock<std::shared_mutex> ioLock(impl_->io);
  return impl_->backend ? impl_->backend->settings() : LineSettings{};
}

Result Port::setTimeouts(const Timeouts& t) {
  return withBackend(impl_.get(), [&](detail::Backend&) {
    // The io lock is only shared here, so the settings need mu against other callers.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->timeouts = t;
    return Result{};
  });
}

Timeouts Port::timeouts() const {
  if (!impl_) return Timeouts{};
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->timeouts;
}

Result Port::setQueueSizes(size_t inBytes, size_t outBytes) {
  return withBackend(impl_.get(), [&](detail::Backend&) {
    if (inBytes == 0 || outBytes == 0) return Result::fail(Error::BadArgument, impl_->path + ": queue size 0");
    impl_->queue.setCapacity(inBytes);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->outSize = outBytes;
    return Result{};
  });
}

Result Port::setDtr(bool on) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return backend.setDtr(on); });
}

Result Port::setRts(bool on) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return backend.setRts(on); });
}

Result Port::setBreak(bool on) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return backend.setBreak(on); });
}

Result Port::purge(uint32_t flags) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) {
    if (flags & kPurgeRx) {
      // Device first: with the queue cleared first, the reader could refill it from bytes still in
      // the device.
      backend.purgeRx();
      impl_->queue.clear();
    }
    if (flags & kPurgeTx) backend.purgeTx();
    return Result{};
  });
}

Result Port::modemStatus(ModemStatus* status) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return backend.modemStatus(status); });
}

Result Port::read(void* buf, size_t n, Event* cancel) {
  if (!impl_) return Result::fail(Error::Closed, "no port");
  Impl& p = *impl_;
  Timeouts t = timeouts();
  // Return what is queued, even nothing, without waiting.
  const bool atOnce = t.readInterval == kMaxDword && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
  // Return as soon as anything is there, waiting at most the constant; the multiplier is only a
  // marker here and must stay out of the total.
  const bool firstByte = t.readInterval == kMaxDword && t.readTotalMultiplier == kMaxDword &&
                         t.readTotalConstant > 0 && t.readTotalConstant < kMaxDword;
  const uint32_t total = firstByte ? t.readTotalConstant : totalMs(t.readTotalMultiplier, t.readTotalConstant, n);
  const uint32_t interval = (t.readInterval == kMaxDword || atOnce || firstByte) ? 0 : t.readInterval;
  const Clock::time_point start = Clock::now();
  auto* out = static_cast<uint8_t*>(buf);

  Result r;
  Event& wake = InputQueue::threadEvent();
  p.queue.addWaiter(&wake);
  for (;;) {
    Clock::time_point lastByte;
    size_t k = p.queue.take(out + r.count, n - r.count, &lastByte);
    r.count += k;
    if (r.count == n || atOnce || (firstByte && r.count > 0)) break;
    // Checked only after an empty take, so queued bytes are handed out before the error. A read
    // that got part of its bytes reports Closed together with their count.
    if (k == 0 && p.queue.closed(nullptr)) {
      Result closed = p.closedResult();
      closed.count = r.count;
      r = closed;
      break;
    }
    uint32_t waitMs = kInfinite;
    if (total != kInfinite) {
      waitMs = msUntil(start + std::chrono::milliseconds(total));
      // Running out of time is no error: the read succeeds with the count so far, possibly 0.
      if (waitMs == 0) break;
    }
    // The gap limit starts only after the first byte. With an interval of 20 ms, a newest byte 15
    // ms old and 50 ms of the total left, the wait is 5 ms.
    if (interval != 0 && r.count > 0) {
      uint32_t gapLeft = msUntil(lastByte + std::chrono::milliseconds(interval));
      if (gapLeft == 0) break;
      waitMs = std::min(waitMs, gapLeft);
    }
    // A wake or a time-out falls through to the next pass, which takes late bytes before judging
    // the limits again. A stale wake therefore costs one extra pass and nothing more.
    int w = cancel ? waitAny({&wake, cancel}, waitMs) : waitAny({&wake}, waitMs);
    if (w == 1) {
      r.error = Error::Cancelled;
      r.text = p.path + ": read cancelled";
      break;
    }
    if (w == kWaitFailed) {
      r.error = Error::Io;
      r.text = p.path + ": waiting for input failed";
      break;
    }
  }
  p.queue.removeWaiter(&wake);
  return r;
}

Result Port::write(const void* buf, size_t n, Event* cancel) {
  Timeouts t = timeouts();
  return withBackend(impl_.get(), [&](detail::Backend& backend) {
    size_t sent = 0;
    Result r = backend.send(static_cast<const uint8_t*>(buf), n,
                            totalMs(t.writeTotalMultiplier, t.writeTotalConstant, n), cancel, &sent);
    r.count = sent;
    // A write that failed part way still counts, as its bytes have to drain too.
    if (sent > 0) impl_->txDone.fetch_add(1);
    return r;
  });
}

Result Port::waitEvent(uint32_t mask, uint32_t timeoutMs, Event* cancel) {
  return withBackend(impl_.get(), [&](detail::Backend& backend) { return impl_->waitEvent(backend, mask, timeoutMs, cancel); });
}

Result Port::Impl::waitEvent(detail::Backend& backend, uint32_t mask, uint32_t timeoutMs, Event* cancel) {
  Impl& p = *this;
  const Clock::time_point end =
      timeoutMs == kInfinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  Event& wake = InputQueue::threadEvent();
  p.queue.addWaiter(&wake);
  Result r;
  for (;;) {
    bool txPending = false;
    {
      // Comparing and updating the seen counters under one lock keeps two waiters from reporting
      // the same arrival. Several pushes merge into one event: seen 3, arrivals 5 reports once and
      // moves seen to 5.
      std::lock_guard<std::mutex> lock(p.mu);
      uint64_t arrivals = p.queue.arrivals();
      if ((mask & kEvRxChar) && arrivals != p.rxSeen) {
        p.rxSeen = arrivals;
        r.events |= kEvRxChar;
      }
      if (mask & kEvTxEmpty) {
        uint64_t done = p.txDone.load();
        // Pending only after a write not yet reported, so an idle port with an empty queue raises
        // nothing.
        txPending = done != p.txSeen;
        if (txPending && backend.outQueue() == 0) {
          p.txSeen = done;
          r.events |= kEvTxEmpty;
        }
      }
    }
    if (r.events != 0) break;
    if (p.queue.closed(nullptr)) {
      r = p.closedResult();
      break;
    }
    uint32_t waitMs = timeoutMs == kInfinite ? kInfinite : msUntil(end);
    // A timeoutMs of 0 gets here after one look at the state, which makes it a plain poll.
    if (waitMs == 0) {
      r = Result::fail(Error::Timeout, "");
      break;
    }
    // Short waits only while output is draining; otherwise the thread sleeps until woken or timed
    // out.
    if (txPending) waitMs = std::min(waitMs, kTxEmptyPollMs);
    int w = cancel ? waitAny({&wake, cancel}, waitMs) : waitAny({&wake}, waitMs);
    if (w == 1) {
      r = Result::fail(Error::Cancelled, p.path + ": wait cancelled");
      break;
    }
    if (w == kWaitFailed) {
      r = Result::fail(Error::Io, p.path + ": waiting for an event failed");
      break;
    }
  }
  p.queue.removeWaiter(&wake);
  return r;
}

intptr_t Port::nativeHandle() const {
  if (!impl_) return -1;
  std::shared_lock<std::shared_mutex> ioLock(impl_->io);
  return impl_->backend ? impl_->backend->nativeHandle() : -1;
}

size_t Port::inQueue() const { return impl_ ? impl_->queue.size() : 0; }

size_t Port::outQueue() const {
  std::shared_lock<std::shared_mutex> ioLock(impl_->io);
  return impl_->backend ? impl_->backend->outQueue() : 0;
}

size_t Port::outFree() const {
  // Read before taking mu, as it takes the io lock. With a size of 4096, 1000 bytes in use leave
  // 3096, and 5000 leave 0 instead of wrapping.
  size_t used = outQueue();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return used >= impl_->outSize ? 0 : impl_->outSize - used;
}

}  // namespace plat::serial
