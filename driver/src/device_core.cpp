#include "device_core.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/tkvusb.h"

namespace tkv {

namespace {

// How long one pending read waits before the reader looks at its exit event.
constexpr uint32_t kReadSliceMs = 100;
constexpr auto kStopWait = std::chrono::milliseconds(2000);
// A box that stops taking data must not hold a writer for ever.
constexpr uint32_t kWriteTimeoutMs = 2000;

}  // namespace

DeviceCore::DeviceCore(std::unique_ptr<plat::dev::UsbDevice> dev)
    : dev_(std::move(dev)),
      info_(dev_->info()),
      rx_(kReceiveRingSize),
      monitor_(kMonitorRingSize),
      reader_([this](plat::Event& exit) { readerLoop(exit); }) {}

DeviceCore::~DeviceCore() {
  {
    std::lock_guard<std::mutex> lock(readerMutex_);
    running_ = false;
  }
  dev_->setInPipe(false);
  readerCv_.notify_all();
  reader_.stop(plat::Thread::kDefaultStopMs);
}

void DeviceCore::readerLoop(plat::Event& exit) {
  plat::setCurrentThreadName("qv-tkvusb-rx");
  std::vector<uint8_t> buf(kContinuousReadSize);
  while (!exit.isSet()) {
    {
      std::unique_lock<std::mutex> lock(readerMutex_);
      if (gone_) return;
      if (!running_) {
        parked_ = true;
        readerCv_.notify_all();
        readerCv_.wait_for(lock, std::chrono::milliseconds(kReadSliceMs));
        continue;
      }
    }
    {
      // Read only what the ring can take whole: while the application makes
      // no room, the box's data waits in the pipe (the box is held back, as
      // it is when the host stops its IN requests) instead of being read and
      // dropped.
      std::unique_lock<std::mutex> lock(rxMutex_);
      if (rx_.freeSpace() < buf.size()) {
        roomCv_.wait_for(lock, std::chrono::milliseconds(kReadSliceMs));
        continue;
      }
    }
    size_t got = 0;
    switch (dev_->bulkIn(buf.data(), buf.size(), &got, kReadSliceMs)) {
      case plat::dev::UsbStatus::Ok:
        received(buf.data(), got);
        break;
      case plat::dev::UsbStatus::Gone:
        markGone();
        return;
      case plat::dev::UsbStatus::Stall:
        // A halted endpoint is reset and the read goes on.
        dev_->resetInPipe();
        break;
      case plat::dev::UsbStatus::Timeout:
      case plat::dev::UsbStatus::Cancelled:
        break;
      default:
        exit.wait(kReadSliceMs);  // an unexpected failure: retry, but not in a spin
        break;
    }
  }
}

void DeviceCore::received(const uint8_t* data, size_t n) {
  {
    std::lock_guard<std::mutex> lock(rxMutex_);
    // The reader only reads what fits (readerLoop); a transfer that still
    // does not fit is dropped whole.
    if (rx_.write(data, n) && n > 0) {
      std::lock_guard<std::mutex> ev(eventMutex_);
      signalData();
    }
  }
  monitorRecord(kMonitorFromBox, data, n);
}

void DeviceCore::monitorRecord(uint32_t header, const uint8_t* data, size_t n) {
  uint8_t head[8];
  uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(head, &header, 4);
  std::memcpy(head + 4, &len, 4);
  std::lock_guard<std::mutex> lock(monitorMutex_);
  // Header and bytes go in together, so a reader never finds a header whose
  // bytes were dropped.
  if (monitor_.write2(head, sizeof head, data, n) && n > 0) {
    std::lock_guard<std::mutex> ev(eventMutex_);
    if (monitorEvent_) monitorEvent_->signal();
  }
}

void DeviceCore::markGone() {
  {
    std::lock_guard<std::mutex> lock(readerMutex_);
    gone_ = true;
    parked_ = true;
  }
  readerCv_.notify_all();
  // Wake a reader waiting on the data event, so its next read learns of the
  // removal.
  std::lock_guard<std::mutex> ev(eventMutex_);
  signalData();
}

bool DeviceCore::gone() const {
  std::lock_guard<std::mutex> lock(readerMutex_);
  return gone_ || dev_->gone();
}

Completion DeviceCore::read(uint8_t* buf, uint32_t n) {
  std::lock_guard<std::mutex> serial(readMutex_);
  size_t taken;
  {
    std::lock_guard<std::mutex> lock(rxMutex_);
    bool remains = false;
    taken = rx_.read(buf, n, &remains);
    if (remains) {
      std::lock_guard<std::mutex> ev(eventMutex_);
      signalData();
    }
  }
  if (taken > 0) roomCv_.notify_all();
  monitorRecord(kMonitorToApplication, buf, taken);
  return {status::kSuccess, static_cast<uint32_t>(taken)};
}

Completion DeviceCore::write(const uint8_t* data, uint32_t n) {
  std::lock_guard<std::mutex> serial(writeMutex_);
  if (n > 0) monitorRecord(kMonitorToBox, data, n);
  size_t written = 0;
  switch (dev_->bulkOut(data, n, &written, kWriteTimeoutMs)) {
    case plat::dev::UsbStatus::Ok:
      return {status::kSuccess, static_cast<uint32_t>(written)};
    case plat::dev::UsbStatus::Gone:
      return {status::kDeviceNotConnected, 0};
    case plat::dev::UsbStatus::Timeout:
      return {status::kIoTimeout, static_cast<uint32_t>(written)};
    default:
      return {status::kUnsuccessful, static_cast<uint32_t>(written)};
  }
}

namespace {

uint32_t setEvent(std::mutex& m, std::optional<plat::dev::EventReference>& slot, uint32_t handle) {
  std::lock_guard<std::mutex> lock(m);
  slot.reset();
  if (handle == 0) return status::kSuccess;
  slot = plat::dev::EventReference::take(handle);
  return slot ? status::kSuccess : status::kInvalidHandle;
}

}  // namespace

void DeviceCore::signalData() {
  for (const auto& [owner, event] : dataEvents_) event.signal();
}

uint32_t DeviceCore::setDataEvent(const void* owner, uint32_t handle) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  dataEvents_.erase(owner);
  if (handle == 0) return status::kSuccess;
  auto event = plat::dev::EventReference::take(handle);
  if (!event) return status::kInvalidHandle;
  dataEvents_.emplace(owner, std::move(*event));
  return status::kSuccess;
}

uint32_t DeviceCore::setMonitorEvent(uint32_t handle) {
  return setEvent(eventMutex_, monitorEvent_, handle);
}

void DeviceCore::releaseDataEvent(const void* owner) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  dataEvents_.erase(owner);
}

uint32_t DeviceCore::setReader(bool run) {
  std::unique_lock<std::mutex> lock(readerMutex_);
  if (gone_) return status::kDeviceNotConnected;
  if (run) {
    running_ = true;
    parked_ = false;
    dev_->setInPipe(true);
    readerCv_.notify_all();
    return status::kSuccess;
  }
  running_ = false;
  dev_->setInPipe(false);  // cancels the pending read
  readerCv_.notify_all();
  // The stop is complete when the reader has let go of its read.
  readerCv_.wait_for(lock, kStopWait, [&] { return parked_; });
  return status::kSuccess;
}

Completion DeviceCore::readMonitor(uint8_t* out, uint32_t n) {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  bool remains = false;
  size_t taken = monitor_.read(out, n, &remains);
  if (remains) {
    std::lock_guard<std::mutex> ev(eventMutex_);
    if (monitorEvent_) monitorEvent_->signal();
  }
  return {status::kSuccess, static_cast<uint32_t>(taken)};
}

uint32_t DeviceCore::monitorFree() {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  return static_cast<uint32_t>(monitor_.freeSpace());
}

}  // namespace tkv
