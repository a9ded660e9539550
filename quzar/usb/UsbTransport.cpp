/*
 * Connects the Dispatcher to the box: open reads the settings, chooses the firmware, then tries up
 * to five times to open the device, get the firmware running and start the receive thread. Objects
 * to send go through pump, writeObject and write, held back by flow_. Received bytes go from
 * readDevice through the reassembler and store into rxRing_, where receive picks them up. The two
 * paths share flow_, which the receive thread sets and resets, and gone_, which failed raises to
 * stop further device I/O.
 */
#include "UsbTransport.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "BoxFinder.h"
#include "platform/time.h"
#include "platform/version.h"

namespace qzusb {

namespace {

constexpr const char* kBoard = "KV1U";
constexpr int kOpenAttempts = 5;
constexpr uint8_t kBusOff[] = {0x04, 0x03, 0x0A, 0x00};  // CanL2BusOffReq, channel 0
constexpr uint32_t kFullRingPollMs = 20;
constexpr int kClearReads = 1024;

}  // namespace

// ---- open and close ----------------------------------------------------------

std::string UsbTransport::open(const qz::OpenRequest& request) {
  close();
  settings_ = readSettings(libraryFolder_);
  if (log_.open(settings_.home, settings_.modeProbe, settings_.modeCreate, settings_.timePrefix)) {
    log_.line("QZ2kkv1u.so -- %s\n", plat::fileVersion());
    log_.line("+++++ DriverOpen\n");
  }
  for (const auto& note : settings_.notes) log_.line("%s\n", note.c_str());
  if (!settings_.missing.empty()) {
    std::string names;
    for (const auto& m : settings_.missing) {
      log_.line("Missing registry key: %s\n", m.c_str());
      names += (names.empty() ? "" : ", ") + m;
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) std::fprintf(stderr, "QZ2kkv1u: Missing registry key: %s\n", names.c_str());
  }
  if (settings_.listFiles && log_.isOpen()) {
    std::error_code ec;
    log_.line("Files in folder\n");
    for (const auto& e : std::filesystem::directory_iterator(settings_.home.empty() ? "." : settings_.home, ec))
      log_.line("%s\n", e.path().filename().string().c_str());
  }
  filterFlow_ = settings_.filterFlowStatus;
  // A STOP left over from the last connection would otherwise hold back the first objects of this
  // one.
  flow_.set();
  flowGaveUp_ = false;

  const FirmwareChoice choice = chooseFirmware(settings_.shortFirmwareName, request.shortName, request.fileName,
                                               settings_.home, log_);
  if (!choice.text.empty()) {
    closeAll();
    return choice.text;
  }
  std::string text;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    text.clear();
    closeHandles();
    // Cleared after closeHandles, which reads it to decide whether the device can still be spoken
    // to; left set, it would block this attempt's reads and writes.
    gone_ = false;
    if (!openDevice(request.port)) {
      char t[64];
      std::snprintf(t, sizeof t, "open failed, no %s device attached !?", kBoard);
      text = t;
      closeHandles();
      continue;
    }
    clearInput();
    bool running = choice.none || (choice.check && firmwareRunning(*this, log_));
    if (!running) {
      log_.line("+++++ Firmware Download\n");
      uint32_t low = 0, high = 0;
      const std::string result = downloadFirmware(*this, choice.path, log_, &low, &high);
      if (!result.empty()) log_.line("----- Firmware download error: %s\n", result.c_str());
      log_.line("----- Firmware downloaded address range: 0x%08x..0x%08x\n", low, high);
      if (result.empty()) {
        // An error-free download is not enough: firmwareRunning must confirm it too.
        plat::pause(100);
        running = firmwareRunning(*this, log_);
      }
      if (!running) text = "Access to board is not possible";
    }
    if (running && startReceiveThread(&text)) return {};
    closeHandles();
  }
  closeAll();
  return text;
}

bool UsbTransport::openDevice(uint8_t port) {
  log_.line("Open device on port %u\n", port);
  std::vector<FoundBox> listed;
  const auto path = pathForPort(port, &listed);
  for (const auto& b : listed) log_.line("Found device %06u\n", b.number);
  uint32_t error = 0;
  if (path) device_ = tkv::createFile(*path, &error);
  if (!device_) {
    log_.line("----- Open device failed\n");
    return false;
  }
  dataEvent_.emplace(plat::Reset::Auto);
  uint32_t handle = dataEvent_->handle();
  // Without the event the transport falls back to polling: readWithin sleeps up to 10 ms between
  // reads, receiveLoop waits 10 ms.
  if (!device_->control(tkv::kIoctlSetDataEvent, &handle, 4, nullptr, 0).ok) dataEvent_.reset();
  log_.line("----- Open device successful\n");
  return true;
}

void UsbTransport::closeHandles() {
  // The state alone does not tell: receiveLoop sets it to 0 before its last log line, so the
  // thread can still be using the log.
  if (rxState_.load() != 0 || rx_.running()) {
    rxState_ = 2;
    rx_.stop(plat::kInfinite);  // the thread looks at its state at least every 100 ms
    log_.line("DriverClose - RxThread finished\n");
  }
  rxState_ = 0;
  connected_ = false;
  if (device_ && dataEvent_ && !gone_) {
    uint32_t none = 0;
    device_->control(tkv::kIoctlSetDataEvent, &none, 4, nullptr, 0);
  }
  dataEvent_.reset();
  if (device_ && !gone_) {
    plat::pause(100);
    write(kBusOff, sizeof kBusOff);  // past the flow control: the box must hear it
    plat::pause(5);
  }
  if (device_) log_.line("DriverClose - close handles: overlapped & driver\n");
  device_.reset();
}

void UsbTransport::closeAll() {
  log_.line("+++++ DriverClose\n");
  closeHandles();
  log_.line("----- DriverClose\n");
  log_.close();
}

void UsbTransport::close() {
  if (!device_ && rxState_.load() == 0 && !log_.isOpen()) return;
  closeAll();
}

bool UsbTransport::startReceiveThread(std::string* text) {
  if (rx_.running()) {
    *text = "ReceiveThread is already active !";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(rxReadMu_);
    rxRing_.clear();
  }
  reasm_.clear();
  rxLogCarry_ = 0;
  // Set before the thread exists, because receiveLoop ends at once unless it finds 1 here.
  rxState_ = 1;
  connected_ = true;
  try {
    rx_ = plat::Thread([this](plat::Event& exit) { receiveLoop(exit); });
  } catch (const std::exception&) {
    rxState_ = 0;
    connected_ = false;
    *text = "Error starting ReceiveThread !";
    return false;
  }
  return true;
}

// ---- device I/O -------------------------------------------------------------

void UsbTransport::failed(const tkv::IoResult& r) {
  if (r.error != tkv::kErrorDeviceNotConnected && r.error != tkv::kErrorAccessDenied) return;
  // A read and a write can fail on two threads at once; the exchange lets only the first go on.
  if (gone_.exchange(true)) return;
  log_.line("### device removed - generate global error object!!!\n");
  // Moves 1 to 2 only, so a removal during the open sequence, when the state is 0, leaves no stop
  // request without a thread.
  int running = 1;
  rxState_.compare_exchange_strong(running, 2);
  if (connected_ && core_) core_->deviceRemoved();
}

uint32_t UsbTransport::readDevice(uint8_t* buf, uint32_t n) {
  if (!device_ || n == 0 || gone_) return 0;
  const tkv::IoResult r = device_->read(buf, n);
  if (!r.ok) {
    failed(r);
    return 0;
  }
  if (r.bytes > 0) log_.dump("rx:", buf, r.bytes, &rxLogCarry_);
  return r.bytes;
}

bool UsbTransport::write(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!device_ || gone_) return false;
  const tkv::IoResult r = device_->write(data, static_cast<uint32_t>(n));
  if (!r.ok) failed(r);
  // A short write counts as failed: 8 of 10 bytes taken returns false, and pump keeps the object.
  const bool whole = r.ok && r.bytes == n;
  if (whole) {
    log_.dump("tx:", data, n);
  } else {
    log_.dump("error - tx:", data, n);
    log_.line("-- #WrittenBytes: %u\n", r.bytes);
  }
  return whole;
}

// Reads before it waits, so bytes already there cost no delay. The unsigned subtraction survives a
// wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
size_t UsbTransport::readWithin(uint8_t* buf, size_t n, uint32_t timeoutMs) {
  const uint32_t start = plat::tickMs();
  for (;;) {
    const uint32_t got = readDevice(buf, static_cast<uint32_t>(n));
    if (got > 0 || gone_) return got;
    const uint32_t spent = plat::tickMs() - start;
    if (spent >= timeoutMs) return 0;
    if (dataEvent_) dataEvent_->wait(timeoutMs - spent);
    else plat::sleepUnscaled(std::min<uint32_t>(10, timeoutMs - spent));
  }
}

void UsbTransport::clearInput() {
  uint8_t scrap[4096];
  // Ends at the first empty read; the cap keeps a box that never stops sending from holding up the
  // open.
  for (int i = 0; i < kClearReads; ++i) {
    const uint32_t got = readDevice(scrap, sizeof scrap);
    if (got == 0) {
      log_.line(" .. clear interface ready %d\n", i);
      return;
    }
    log_.line(" .. read dummz data %u\n", got);
  }
  log_.line(" .. clear interface TIMEOUT !!\n");
}

// ---- sending ----------------------------------------------------------------

bool UsbTransport::writeObject(const uint8_t* object) {
  // During a STOP the first object waits up to ten rounds of 100 ms, each also checking for
  // removal. After that flowGaveUp_ makes later calls fail at once until a RESUME clears it.
  if (!flow_.isSet()) {
    if (flowGaveUp_) return false;
    for (uint32_t waited = 0; waited < kFlowWaitMs && !flow_.isSet() && !gone_; waited += 100) flow_.wait(100);
    if (!flow_.isSet()) {
      flowGaveUp_ = true;
      log_.line("----- TX flow state STOP: no RESUME within %u ms, objects stay queued\n", kFlowWaitMs);
      return false;
    }
  }
  return write(object, object[0]);
}

void UsbTransport::pump(qz::TxRing& ring) {
  qz::Slot work;
  while (!gone_ && device_) {
    const uint8_t* head = ring.front();
    if (head == nullptr) return;
    std::memcpy(work.data(), head, head[0]);
    // The pop comes only after a whole write, which keeps the order. A failure without removal or
    // flow stop gets one more try.
    if (!writeObject(work.data())) {
      if (gone_ || flowGaveUp_) return;
      plat::pause(50);
      if (!writeObject(work.data())) return;  // stays at the head for the next pump
    }
    ring.pop();
  }
}

// ---- receiving ----------------------------------------------------------------

bool UsbTransport::store(const qz::Slot& object, plat::Event& exit) {
  bool told = false;
  while (!rxRing_.put(object.data())) {
    if (rxState_.load() != 1) return false;
    if (!told) log_.line("!!! Buffer full, wait on QzRdObject.....!!!\n");
    told = true;
    // The flag goes up before full() is asked again: a read that popped just before saw no flag
    // and did not set rxSpace_, so only this second look notices the free slot.
    rxWaiting_ = true;
    if (!rxRing_.full()) continue;  // a read freed a slot meanwhile
    core_->event().signal();
    log_.line("%s", signalLine(Signal::RxFullRing));
    // Index 0 is the exit event. Both rxSpace_ and the timeout lead back to put, and each further
    // round signals the client again.
    if (plat::waitAny({&exit, &rxSpace_}, kFullRingPollMs) == 0) return false;
  }
  rxWaiting_ = false;
  core_->event().signal();
  log_.line("%s", signalLine(Signal::RxStored));
  return true;
}

void UsbTransport::receiveLoop(plat::Event& exit) {
  qz::Slot object;
  while (rxState_.load() == 1) {
    if (dataEvent_) {
      // Only exit, at index 0, ends the loop. A timeout goes on to read just as a data signal
      // does, so a missed signal costs about 100 ms.
      if (plat::waitAny({&exit, &*dataEvent_}, 100) == 0) break;
    } else if (exit.wait(10)) {
      break;
    }
    // Cutting until Incomplete leaves at most 255 bytes, since the largest object takes 256 with
    // its pad, so the next read has at least 3841 bytes of room.
    const uint32_t got = readDevice(reasm_.space(), static_cast<uint32_t>(reasm_.room()));
    if (gone_) {
      log_.line("RxThread 1 device removed\n");
      break;
    }
    if (got == 0) continue;
    reasm_.commit(got);
    for (;;) {
      uint8_t bad = 0;
      const Reassembler::Cut cut = reasm_.next(&object, &bad);
      if (cut == Reassembler::Cut::Incomplete) break;
      if (cut == Reassembler::Cut::Dropped) {
        log_.line("-- Len=%u, <=2, firmware bug !!!\n", bad);
        break;
      }
      // Flow status is read from whole objects only, so payload bytes that
      // look like one are never taken for it.
      bool stop = false;
      if (qz::isFlowStatus(object.data(), object[0], &stop)) {
        if (stop) {
          flow_.reset();
          log_.line("----- TX flow state STOP\n");
        } else {
          flowGaveUp_ = false;
          flow_.set();
          log_.line("----- TX flow state RESUME\n");
        }
        if (filterFlow_) continue;
      }
      if (!store(object, exit)) break;
    }
  }
  rxState_ = 0;
  log_.line("RxThread exit\n");
}

uint16_t UsbTransport::receive(uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(rxReadMu_);
  for (;;) {
    const uint8_t* head = rxRing_.front();
    if (head == nullptr) return QZERR_RD_NO_OBJ_AVAILABLE;
    const std::string text = qz::generalErrorText(head);
    // With the log open, an error object whose text starts with '$' goes to the log alone and the
    // loop tries the next; without a log the client gets it.
    if (!text.empty() && text[0] == '$' && log_.isOpen()) {
      log_.line("<<<<GeneralError-Debug: %s\n", text.c_str());
      rxRing_.pop();
      continue;
    }
    if (!text.empty()) log_.line("<<<<GeneralError: %s\n", text.c_str());
    std::memcpy(buffer, head, head[0]);
    rxRing_.pop();
    if (rxWaiting_.exchange(false)) rxSpace_.set();
    // Signals again while objects remain, so a client that reads one object per signal still
    // reaches the rest.
    if (!rxRing_.empty()) {
      core_->event().signal();
      log_.line("%s", signalLine(Signal::MoreData));
    }
    return QZ_OK;
  }
}

void UsbTransport::logWritten(const uint8_t* object) {
  if (log_.isOpen()) log_.write(formatWritten(object, DebugLog::nowMs()));
}

void UsbTransport::logRead(uint16_t result, const uint8_t* object) {
  // Cut to 32 bits, so this count starts again after about 49.7 days.
  if (log_.isOpen()) log_.write(formatRead(result, object, static_cast<uint32_t>(DebugLog::nowMs())));
}

}  // namespace qzusb
