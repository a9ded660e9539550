/*
 * Opens the serial box, brings its firmware up and connects the package link to the client's
 * rings. An open reads the settings, picks the firmware, sets up the port, then checks for running
 * firmware, downloads it or connects without it, and last starts two threads that drive the link.
 * Errors travel as text, an empty string meaning success, and a failed open is undone by close.
 * Objects to send go through a ring the link reads; received ones are fetched from the link by
 * receive.
 */
#include "SerialTransport.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Bootstrap.h"
#include "SerialSettings.h"
#include "platform/library.h"
#include "platform/time.h"

namespace quzarserial {
namespace {

constexpr uint8_t kSync = 0x7F;
// The firmware check: CanL2GetChannelInfoReq for channel 0 as package 0.
constexpr uint8_t kChannelInfoPackage[] = {0x00, 0x04, 0x03, 0x02, 0x00, 0xF7};
// A 10-byte object travels as 12 bytes, with the number before it and the check byte behind.
constexpr size_t kCheckAnswerBytes = 12;
// Three looks 50 ms apart in the original; a time-out here (it ends when the
// answer is there), and a longer one, so a slow line or a loaded machine is
// not taken for a box without firmware.
constexpr uint32_t kCheckWaitMs = 500;
// One poll a second, so the carrier has about two minutes to come.
constexpr uint32_t kCarrierPolls = 120;
constexpr uint32_t kRxWaitMs = 50;

unsigned long long ms() { return plat::tickUs() / 1000; }

std::string libraryFolder() {
  // The address of a function in this library finds the library's own path, not that of the
  // program that loaded it.
  const std::string self = plat::modulePath(reinterpret_cast<const void*>(&libraryFolder));
  if (self.empty()) return "HomeDirNotFound/";
  const std::string dir = std::filesystem::path(self).parent_path().string();
  return dir.empty() ? "HomeDirNotFound/" : dir + "/";
}

// The confirmation of the firmware check: a 10-byte CanL2GetChannelInfoConf
// for channel 0, from the second received byte, or from the third when an
// acknowledgement byte came first.
bool channelInfoAnswer(const std::vector<uint8_t>& got) {
  auto at = [&](size_t start) {
    return got.size() >= start + 4 && got[start] == 10 && got[start + 1] == 0x03 && got[start + 2] == 0x03 &&
           got[start + 3] == 0x00;
  };
  if (got.size() < 2) return false;
  // Without an acknowledgement the length byte 10 is second, behind the package number; with one
  // in front it moves to third.
  return got[1] == 10 ? at(1) : at(2);
}

}  // namespace

qz::Rules SerialTransport::rules() {
  qz::Rules r;
  r.board = qz::BoardInfo{2, "0017", "QUO_", "TesselKV 232 - QUO"};
  r.interfaceInfoNeedsOpen = false;
  r.fullRingAttempts = 1;
  r.fullRingPauseMs = 0;
  return r;
}

// The link keeps references to port_, source_ and log_. The period of 10 is replaced in
// startThreads before the poll thread runs.
SerialTransport::SerialTransport()
    : folder_(libraryFolder()),
      link_(port_, source_, log_, 10, [this](const std::string& text) { lostObject(text); }) {}

SerialTransport::~SerialTransport() { close(); }

// --- the transmit ring -------------------------------------------------------------

const uint8_t* SerialTransport::RingSource::front() {
  // Loaded once, so the null test and the call see the same ring even if set() changes it in
  // between.
  qz::TxRing* ring = ring_.load(std::memory_order_acquire);
  return ring == nullptr ? nullptr : ring->front();
}

void SerialTransport::RingSource::pop() {
  if (qz::TxRing* ring = ring_.load(std::memory_order_acquire)) ring->pop();
}

// --- open ----------------------------------------------------------------------------

std::string SerialTransport::open(const qz::OpenRequest& request) {
  // Ends an earlier open first, so the sequence starts without threads, port or log from it.
  close();
  std::string text = openSequence(request);
  if (!text.empty()) close();  // a failed open releases what it took
  return fitText(text);
}

// Each step returns its error text at once and leaves the cleaning up to open(). The firmware
// choice comes before the port, so a bad name fails without touching the line.
std::string SerialTransport::openSequence(const qz::OpenRequest& request) {
  if (log_.openIn(folder_)) log_.write("\n%11llu ------------------ DriverOpen", ms());
  handedOver_ = false;

  const SerialSettings settings = SerialSettings::read();
  if (log_.on()) {
    log_.write("\n%11llu FW name - from regitry:'%s' - from DriverOpen:'%s'", ms(),
               settings.shortFirmwareName.c_str(), request.shortName.c_str());
  }
  const FirmwareChoice fw = chooseFirmware(settings.shortFirmwareName, request.shortName, request.fileName);
  if (log_.on()) log_.write("\n%11llu FW name:'%s' -> used:'%s'", ms(), fw.name.c_str(), fw.file.c_str());
  if (!fw.text.empty()) return fw.text;

  std::string text;
  if (!port_.open(request.port, &text) || !port_.setup(settings.comSpeed, &text)) return text;
  // From here a failed open lowers DTR and RTS in close(), until the firmware is known to run.
  restoreLines_ = true;

  if (!fw.file.empty()) {
    // Ignores case, so the standard file named by the client in small letters is also checked
    // before a download.
    const bool standard = ::strcasecmp(fw.file.c_str(), kStandardFirmware) == 0;
    if (standard && firmwareRuns()) {
      // The check used package number 0 and may have left answer bytes behind. Both must be gone
      // before the link starts at 0 again, or the leftovers would be read as headers.
      port_.clearInput();
      port_.writeByte(kSync);
      port_.waitSent(ComPort::kWriteRoomMs);  // the numbering starts again once it is out
    } else {
      if (log_.on()) log_.write("\n%11llu ------------------ FW Download started", ms());
      log_.suspend(true);
      text = bootstrapDownload(port_, folder_, fw.file);
      // Resumed before the text is tested, so logging goes on after a failed download too.
      log_.suspend(false);
      if (log_.on()) log_.write("\n%11llu ------------------ FW Download ready", ms());
      log_.flush();
      if (!text.empty()) return text;
      plat::pause(1000);
    }
    // A box that runs its firmware keeps its DTR and RTS at the close.
    restoreLines_ = false;
  } else {
    text = connectWithoutFirmware(settings);
    if (!text.empty()) return text;
  }
  return fw.threadsWanted ? startThreads() : std::string();
}

// Reads the port directly, so it must run before the threads start, which would take bytes of the
// answer. The answer may come in pieces and is collected until 12 bytes are there or 500 ms have
// passed.
bool SerialTransport::firmwareRuns() {
  port_.writeByte(kSync);
  port_.write(kChannelInfoPackage, sizeof kChannelInfoPackage);
  std::vector<uint8_t> got;
  const uint64_t until = plat::tickUs() + uint64_t{kCheckWaitMs} * 1000;
  uint8_t buf[258];
  while (got.size() < kCheckAnswerBytes && plat::tickUs() < until) {
    plat::sleepUnscaled(1);
    const size_t n = port_.read(buf, sizeof buf);
    got.insert(got.end(), buf, buf + n);
  }
  return channelInfoAnswer(got);
}

std::string SerialTransport::connectWithoutFirmware(const SerialSettings& settings) {
  port_.setDtr(true);
  // The reset by lines drops RTS, then DTR 2 ms later, and waits 1.2 s; the dial string is not
  // used in this case.
  if (settings.resetByLines) {
    port_.setRts(false);
    plat::pause(2);
    port_.setDtr(false);
    plat::pause(1200);
  } else {
    port_.setRts(true);
    plat::pause(settings.delayAfterDtrMs);
    const std::string dial = dialBytes(settings.dialString);
    if (!dial.empty()) {
      for (char c : dial) {
        port_.writeByte(static_cast<uint8_t>(c));
        // The modem gets time after each character: five characters and a carriage return take 5 *
        // 50 + 550 = 800 ms.
        plat::pause(c == '\r' ? 550 : 50);
      }
      // The modem's answers are not read; only the carrier counts.
      bool carrier = false;
      // The carrier is tested before each pause, so a carrier already there costs no wait.
      for (uint32_t i = 0; i < kCarrierPolls && !(carrier = port_.carrier()); ++i) plat::pause(1000);
      if (!carrier) return "modem: no carrier";
      plat::pause(200);
    }
  }
  plat::pause(100);
  // Drops what the modem or box sent meanwhile, which the link would otherwise take for package
  // headers.
  port_.clearInput();
  return {};
}

std::string SerialTransport::startThreads() {
  // Period and link state are set while no thread uses them yet.
  link_.setPollPeriod(port_.pollPeriodMs());
  link_.reset();
  try {
    active_ = true;
    poll_ = plat::Thread([this](plat::Event& exit) { pollLoop(exit); });
    poll_.setPriority(plat::Priority::AboveNormal);
  } catch (const std::system_error&) {
    active_ = false;
    return "create thread - Thread_ComPortPoll";
  }
  try {
    rxEvent_ = plat::Thread([this](plat::Event& exit) { rxEventLoop(exit); });
    rxEvent_.setPriority(plat::Priority::Highest);
  } catch (const std::system_error&) {
    // The poll thread already runs here; the text returned makes open() call close(), which stops
    // it.
    return "create thread - Thread_RxComPortEvent";
  }
  return {};
}

// --- the two threads -----------------------------------------------------------------

void SerialTransport::signalClient() {
  if (dispatcher_ != nullptr) dispatcher_->event().signal();
}

void SerialTransport::pollLoop(plat::Event& exit) {
  const uint32_t period = port_.pollPeriodMs();
  // While objects wait for room in the output queue, a few byte times make
  // room for the next package: look again after two milliseconds.
  constexpr uint32_t kRoomLookMs = 2;
  for (;;) {
    // Read anew each round, so the short wait lasts only as long as the pump reports a lack of
    // room.
    const uint32_t wait = link_.waitingForRoom() ? std::min(period, kRoomLookMs) : period;
    // Index 0 is the exit event, listed first; wake_ or the end of the wait leads to another
    // round.
    if (plat::waitAny({&exit, &wake_}, wait) == 0) return;
    if (link_.pollRound()) signalClient();
  }
}

void SerialTransport::rxEventLoop(plat::Event& exit) {
  while (!exit.isSet()) {
    // The wait is bounded, so a quiet line does not keep the loop from seeing the exit event.
    if (port_.waitReceived(kRxWaitMs, &exit) && link_.onBytesArrived()) signalClient();
  }
}

void SerialTransport::lostObject(const std::string& text) {
  // Called by the link with its lock held, so nothing here may call back into link_.
  if (dispatcher_ == nullptr) return;
  qz::Slot ind;
  qz::makeGeneralError(ind, text, true);
  dispatcher_->answers().put(ind.data());
}

// --- close -----------------------------------------------------------------------------

void SerialTransport::close() {
  // The threads are joined before anything they use is released.
  active_ = false;
  // Waits for each thread without limit, so close() must not be called from either of them. With
  // nothing open the steps below find nothing to do, which open() relies on.
  poll_.stop(plat::kInfinite);
  rxEvent_.stop(plat::kInfinite);
  if (port_.isOpen()) {
    if (handedOver_) {
      // The client was given this descriptor, so the port is kept in handed_ instead of being
      // closed, and its lines and settings stay as they are.
      handed_.push_back(port_.release());
    } else {
      if (restoreLines_) {
        port_.setDtr(false);
        port_.setRts(false);
      }
      port_.restore();
      port_.close();
    }
  }
  restoreLines_ = false;
  handedOver_ = false;
  if (log_.isOpen()) {
    // The log closes last, since the threads write to it until they are joined.
    log_.write("\n%11llu ------------------ DriverClose\n", ms());
    log_.close();
  }
}

// --- objects -----------------------------------------------------------------------------

void SerialTransport::pump(qz::TxRing& ring) {
  // Set even while inactive, so the poll thread finds the ring once it starts.
  source_.set(&ring);
  if (active_) link_.pump();
}

uint16_t SerialTransport::receive(uint8_t* buffer) {
  if (!active_) return QZERR_RD_NO_OBJ_AVAILABLE;
  return link_.take(buffer) ? QZ_OK : QZERR_RD_NO_OBJ_AVAILABLE;
}

bool SerialTransport::driverObject(const uint8_t* object, uint16_t* result) {
  // False leaves the object to the caller and *result untouched; after true, *result holds the
  // outcome.
  if (object[2] != QZ_OID_DriverGetPortHandleReq) return false;
  if (dispatcher_ == nullptr || !dispatcher_->isOpen() || !port_.isOpen()) {
    *result = QZERR_CHANNEL_OPEN;
    return true;
  }
  // A tty's descriptor; a virtual port has none (0xFFFFFFFF).
  const uint32_t handle = static_cast<uint32_t>(port_.nativeHandle());
  // Low byte first: descriptor 5 travels as 05 00 00 00.
  const uint8_t payload[4] = {static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                              static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24)};
  qz::Slot conf;
  qz::makeObject(conf, QZ_GID_Driver, QZ_OID_DriverGetPortHandleConf, payload, sizeof payload);
  // Marked before the answer is queued, so no client can hold the descriptor while close() would
  // still close it.
  handedOver_ = true;
  *result = dispatcher_->answers().put(conf.data()) ? QZ_OK : QZERR_WR_BUFFER_FULL;
  return true;
}

bool SerialTransport::localObject(const uint8_t* object, uint16_t* result) {
  if (object[1] != QZ_GID_DirectAccess) return false;
  // Direct-access objects come straight back to the reader.
  *result = dispatcher_ != nullptr && dispatcher_->answers().put(object) ? QZ_OK : QZERR_WR_BUFFER_FULL;
  return true;
}

}  // namespace quzarserial
