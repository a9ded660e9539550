/*
 * Simulates a box on a serial line as a state machine driven by the line's callbacks: onLines
 * picks the stage from DTR and RTS, and onBytes feeds the modem, the loaders or the package port,
 * depending on carrier_ and stage_. Once the firmware runs, objects from the port go through
 * firmwareObject to the firmware or a handler, and the firmware's own objects return through
 * fromFirmware. mu_ guards the loader state and is released before bytes enter the package port,
 * because that path takes it again.
 */
#include "quzarserial/quzar_serial_box.h"

#include "platform/time.h"

namespace boxsim {
namespace {

constexpr uint8_t kGroupCanL2 = 0x03;
constexpr uint8_t kRxObjectInd = 25;

// A CanL2RxObjectInd as the serial link carries it: a compact frame.
std::vector<uint8_t> compactFrame(std::span<const uint8_t> ind) {
  auto at = [&](size_t i) -> uint8_t { return i < ind.size() ? ind[i] : 0; };
  const uint8_t flags = at(5);
  const uint8_t length = flags & 0x0F;
  const bool extended = (flags & 0x80) != 0;
  const bool remote = (flags & 0x40) != 0;
  std::vector<uint8_t> out;
  // The first byte is the length of the whole frame: 7 header bytes plus 8 data bytes make 15, and
  // 4 plus 8 make 12.
  if (extended) {
    out = {15, 0x20, at(6), at(7), at(8), at(9), flags};
  } else {
    // The last three identifier bits share a byte with the remote bit and the length: at(7) = 0x20
    // with flags 0x48 gives 0x20 | 0x10 | 0x08 = 0x38.
    out = {12, 0x10, at(6), static_cast<uint8_t>((at(7) & 0xE0) | (remote ? 0x10 : 0) | length)};
  }
  for (size_t i = 0; i < 8; ++i) out.push_back(at(10 + i));
  return out;
}

}  // namespace

QuzarSerialBox::QuzarSerialBox(QuzarSerialBoxConfig config) : cfg_(config) {
  // answers_ has no initial value of its own, and a 0 in it would mean answering with byte 0x00.
  answers_.fill(kNormal);
  quzar_ = std::make_unique<quzar::QuzarFirmware>(cfg_.firmware, cfg_.can, cfg_.kline);
  // The package port exists before the line: the line's threads may call in
  // as soon as it serves.
  PackagePort::Line out;
  out.send = [this](const uint8_t* data, size_t n) {
    if (SerialLine* w = wire_.load()) w->send(data, n);
  };
  out.queued = [this] {
    SerialLine* w = wire_.load();
    return w != nullptr ? w->queued() : 0;
  };
  packages_ = std::make_unique<PackagePort>(std::move(out), [this](const std::vector<uint8_t>& o) { firmwareObject(o); });
  quzar_->setSink([this](std::span<const uint8_t> objects) { fromFirmware(objects); });
  stage_ = cfg_.firmwareInFlash || cfg_.wiring == QuzarSerialBoxConfig::Wiring::Modem ? Stage::Firmware
                                                                                     : Stage::Halted;
}

QuzarSerialBox::~QuzarSerialBox() {
  carrierTimer_.stop(plat::kInfinite);
  packages_->stop();  // nothing more goes out
  line_.reset();                     // no more bytes from the PC, so none for the firmware
  // Cleared only after the line is gone, since its threads may read wire_ until its destructor has
  // stopped them. From here the port's callbacks find null and do nothing.
  wire_ = nullptr;
  quzar_.reset();                    // leaves the buses; what it still sends is only queued
  packages_.reset();
}

bool QuzarSerialBox::serveVirtual(const std::string& socketPath, std::string* error) {
  line_ = SerialLine::serveVirtual(socketPath, *this, error);
  if (line_) attach();
  return line_ != nullptr;
}

bool QuzarSerialBox::servePty(std::string* error) {
  line_ = SerialLine::servePty(*this, error);
  if (line_) attach();
  return line_ != nullptr;
}

void QuzarSerialBox::attach() {
  wire_ = line_.get();
  if (cfg_.wiring == QuzarSerialBoxConfig::Wiring::Modem) {
    line_->setModem(plat::serial::ModemStatus{true, true, false, false});
  }
}

const std::string& QuzarSerialBox::path() const {
  static const std::string none;
  return line_ ? line_->path() : none;
}

QuzarSerialBox::Stage QuzarSerialBox::stage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stage_;
}

std::vector<uint8_t> QuzarSerialBox::image() const {
  std::lock_guard<std::mutex> lock(mu_);
  return image_;
}

std::vector<uint8_t> QuzarSerialBox::answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return given_;
}

void QuzarSerialBox::answer(Point point, int value) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[static_cast<size_t>(point)] = value;
}

void QuzarSerialBox::setFirmware(std::function<void(const std::vector<uint8_t>&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  firmware_ = std::move(handler);
}

void QuzarSerialBox::sendObject(std::vector<uint8_t> object) {
  packages_->send(std::move(object));
}

void QuzarSerialBox::firmwareObject(const std::vector<uint8_t>& object) {
  // Copied under mu_ but called after its release, so a handler may use members that lock mu_,
  // such as answer() or stage().
  std::function<void(const std::vector<uint8_t>&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = firmware_;
  }
  if (handler) {
    handler(object);
  } else {
    quzar_->receive(object);
  }
}

void QuzarSerialBox::fromFirmware(std::span<const uint8_t> objects) {
  size_t at = 0;
  while (at < objects.size() && objects[at] != 0) {
    // The length byte counts itself; the clamp keeps an object that claims too much inside the
    // span.
    const size_t n = std::min<size_t>(objects[at], objects.size() - at);
    const auto obj = objects.subspan(at, n);
    if (n >= 3 && obj[1] == kGroupCanL2 && obj[2] == kRxObjectInd) {
      sendObject(compactFrame(obj));
    } else {
      sendObject(std::vector<uint8_t>(obj.begin(), obj.end()));
    }
    at += n;
  }
}

// --- lines, reset, modem ----------------------------------------------------------

void QuzarSerialBox::onConnect() {}

void QuzarSerialBox::onDisconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  dtr_ = rts_ = false;
  if (cfg_.wiring == QuzarSerialBoxConfig::Wiring::Modem) {
    carrier_ = false;
    command_.clear();
    if (SerialLine* w = wire_.load()) w->setModem(plat::serial::ModemStatus{true, true, false, false});
  }
}

void QuzarSerialBox::onLines(bool dtr, bool rts) {
  std::lock_guard<std::mutex> lock(mu_);
  // RTS matters only at the moment DTR drops, so the old DTR value is needed to find that edge:
  // (true, true) then (false, true) enters BootstrapWait, and a later (false, false) changes no
  // stage.
  const bool wasReset = dtr_;
  dtr_ = dtr;
  rts_ = rts;
  if (cfg_.wiring == QuzarSerialBoxConfig::Wiring::Modem) return;
  if (dtr && !wasReset) {
    stage_ = Stage::Reset;
    return;
  }
  if (!dtr && wasReset) {
    if (rts) {
      stage_ = Stage::BootstrapWait;
      firstCount_ = 0;
      record_.clear();
      staged_.clear();
    } else if (cfg_.firmwareInFlash) {
      startFirmware();
    } else {
      stage_ = Stage::Halted;
    }
  }
}

void QuzarSerialBox::startFirmware() {
  stage_ = Stage::Firmware;
  packages_->reset();
}

void QuzarSerialBox::modemByte(uint8_t b) {
  if (b != '\r') {
    if (command_.size() < 80) command_ += static_cast<char>(b);
    return;
  }
  const bool dial = command_.rfind("ATD", 0) == 0;
  command_.clear();
  if (!dial) return;
  ++dials_;
  if (cfg_.carrierNeverComes) return;
  // A redial restarts the delay. Waiting with mu_ held cannot deadlock here, because the timer
  // thread does not take mu_.
  carrierTimer_.stop(plat::kInfinite);
  carrierTimer_ = plat::Thread([this](plat::Event& exit) {
    if (exit.wait(cfg_.carrierDelayMs)) return;
    // Set before the modem status changes, so bytes the PC sends on seeing the carrier already go
    // to the firmware.
    carrier_ = true;
    if (SerialLine* w = wire_.load()) w->setModem(plat::serial::ModemStatus{true, true, false, true});
  });
}

void QuzarSerialBox::onBytes(const uint8_t* data, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t i = 0;
  // One chunk can cross a change of stage: when C1 is followed by two bytes, C1 starts the
  // firmware and the other two go to the package port.
  for (; i < n; ++i) {
    if (cfg_.wiring == QuzarSerialBoxConfig::Wiring::Modem && !carrier_) {
      modemByte(data[i]);
      continue;
    }
    if (stage_ == Stage::Firmware) break;
    loaderByte(data[i]);
  }
  if (i < n && stage_ == Stage::Firmware) {
    lock.unlock();  // the firmware may answer at once
    packages_->onBytes(data + i, n - i);
  }
}

// --- bootstrap loader and command shell ---------------------------------------------

void QuzarSerialBox::reply(Point point, uint8_t normal) {
  const int v = answers_[static_cast<size_t>(point)];
  // A silent point neither sends nor records a byte, yet the caller still moves on to its next
  // stage.
  if (v == kSilent) return;
  const uint8_t b = v == kNormal ? normal : static_cast<uint8_t>(v);
  given_.push_back(b);
  if (SerialLine* w = wire_.load()) w->send(&b, 1);
}

void QuzarSerialBox::loaderByte(uint8_t b) {
  switch (stage_) {
    case Stage::BootstrapWait:
      if (b != 0x00) return;
      reply(Point::Id, cfg_.bootstrapId);
      stage_ = Stage::FirstLoader;
      firstCount_ = 0;
      return;
    case Stage::FirstLoader:
      ++firstCount_;
      // With the default size of 64, 0x01 goes out on byte 32 and 0x02 on byte 64.
      if (firstCount_ == 32) reply(Point::FirstRunning, 0x01);
      if (firstCount_ == cfg_.firstLoaderSize) {
        reply(Point::FirstComplete, 0x02);
        stage_ = Stage::SecondLoader;
        record_.clear();
      }
      return;
    case Stage::SecondLoader:
      // An empty record_ marks a record boundary; inside a record 0x01 is plain data.
      if (record_.empty() && b == 0x01) {
        reply(Point::SecondReceived, 0x03);
        stage_ = Stage::SecondStart;
        return;
      }
      if (record_.empty() && b != 0x00) {
        stage_ = Stage::Halted;  // not a loader record: the first loader gives up
        return;
      }
      record_.push_back(b);
      // A record is 4 header bytes plus the count in the fourth: a count of 0x10 completes it at
      // 20 bytes. Its content is dropped, as only the framing is followed.
      if (record_.size() >= 4 && record_.size() == 4u + record_[3]) record_.clear();
      return;
    case Stage::SecondStart:
      record_.push_back(b);
      if (record_.size() == 1 && b == 0xFA) return;
      if (record_.size() == 2 && b == 0x40) {
        reply(Point::ExtendedRunning, 0x04);
        stage_ = Stage::Shell;
        record_.clear();
        return;
      }
      stage_ = Stage::Halted;
      return;
    case Stage::Shell:
      if (b == 0xC2) {
        reply(Point::ShellReady, 0x10);
      } else if (b == 0xC0) {
        stage_ = Stage::ShellRecords;
        record_.clear();
        staged_.clear();
        badType_ = badSum_ = false;
      } else if (b == 0xC1) {
        reply(Point::ShellStart, 0x10);
        image_ = staged_;
        ++downloads_;
        startFirmware();
      }
      return;
    case Stage::ShellRecords:
      record_.push_back(b);
      shellRecord();
      return;
    default:
      return;  // in reset or halted: bytes are lost
  }
}

void QuzarSerialBox::shellRecord() {
  const uint8_t type = record_[0];
  size_t need = 0;
  switch (type) {
    case 0x00:
      if (record_.size() < 4) return;
      // Four header bytes, the data and a check byte that brings the sum to 0 modulo 256. For 00
      // 10 00 02 AA BB 89, need is 7 and the bytes sum to 0x200, so the record passes.
      need = 5u + record_[3];
      break;
    case 0x01:
      need = 2;
      break;
    case 0x02:
    case 0x04:
      need = 4;
      break;
    default:
      // A type the shell does not know: it cannot tell the record's length
      // and takes nothing more until the end record.
      badType_ = true;
      record_.clear();
      return;
  }
  if (record_.size() < need) return;
  uint8_t sum = 0;
  for (uint8_t v : record_) sum = static_cast<uint8_t>(sum + v);
  if (type == 0x01) {
    if (record_[1] != 0xFF) badSum_ = true;
    // Both flags stay set from the faulty record to this answer, and an unknown type outranks a
    // bad sum. The next C0 clears them.
    reply(Point::ShellEnd, badType_ ? 0x11 : badSum_ ? 0x12 : 0x10);
    stage_ = Stage::Shell;
    record_.clear();
    return;
  }
  if (sum != 0) badSum_ = true;
  // The address bytes are not used: data joins staged_ in order of arrival, without header and
  // check byte.
  if (type == 0x00) staged_.insert(staged_.end(), record_.begin() + 4, record_.end() - 1);
  record_.clear();
}

}  // namespace boxsim
