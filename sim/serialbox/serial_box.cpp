/*
 * Simulates a box on a serial line from power-up through firmware download to framed traffic.
 * Bytes from the PC enter onBytes on the line's receive thread and go, depending on stage_, to the
 * bootstrap state machine or to the firmware's block receiver. Frames completed there are handed
 * on by frameComplete after mu_ is released, and what comes back is put in queue_. The sender
 * thread drains that queue, cuts frames into blocks and waits for the ACK that the receive thread
 * signals through ack_ and nak_. A reset or power cycle changes stage_ and bumps generation_,
 * which makes a block still being repeated give up.
 */
#include "serialbox/serial_box.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/time.h"

namespace boxsim {
namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x07;
constexpr uint8_t kBusy = 0x08;
constexpr uint8_t kLifeSignQuery = 0x55;
constexpr uint8_t kLifeSign = 0xAA;
constexpr uint8_t kLoaderAck = 0x10;
// Measured between calls of onBytes: a gap of 200 ms still continues the block, 201 ms drops it.
constexpr uint32_t kStaleBlockMs = 200;  // a half block older than this is forgotten
constexpr size_t kIdentBlockSize = 64;
const std::vector<uint8_t> kIdentQuery = {0x04, 0x00, 0x00, 0xFC};

// Two's complement of the byte sum, so data followed by its checksum adds up to 0 mod 256. For 04
// 00 00 the sum is 4 and the result FC. Receivers therefore run this over data plus checksum and
// compare with 0.
uint8_t checksum(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(0u - sum);
}

// The text after "Version " in a downloaded image.
std::string versionIn(const std::vector<uint8_t>& image) {
  static const std::string kMarker = "Version ";
  auto it = std::search(image.begin(), image.end(), kMarker.begin(), kMarker.end());
  if (it == image.end()) return "0.00";
  std::string text;
  // Takes letters, digits, dot, underscore and hyphen, so "Version 1.23 beta" gives "1.23". A
  // marker followed at once by some other character gives an empty text, not "0.00".
  for (it += static_cast<long>(kMarker.size()); it != image.end(); ++it) {
    const char c = static_cast<char>(*it);
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) break;
    text += c;
  }
  return text;
}

bool contains(const std::vector<uint8_t>& data, const std::string& text) {
  return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

}  // namespace

// cfg_ is declared before flash_, bootFlash_ and programmer_, so their initialisers can read it.
// The sender thread starts last, when everything it uses exists.
SerialBox::SerialBox(BoxConfig boxConfig, SerialBoxConfig config)
    : box_(std::move(boxConfig)),
      cfg_(std::move(config)),
      flash_(cfg_.flashVersion),
      bootFlash_(cfg_.loaderMajor, cfg_.loaderMinor),
      programmer_(bootFlash_, [this] {
        // The plug is pulled: nothing runs, nothing answers.
        std::lock_guard<std::recursive_mutex> guard(mu_);
        // Bumping the generation along with the stage makes a sendBlock that is between two tries
        // return instead of repeating its block.
        stage_ = Stage::Halted;
        programmerRuns_ = false;
        ++generation_;
      }) {
  if (cfg_.replaceableLoader) {
    stage_ = Stage::FlashLoader;
    flash_.clear();
  } else if (!flash_.empty()) {
    startFirmware(flash_);
  }
  // Runs inside the Box's output path with the Box's locks held, so it may take only qMu_, the
  // last in the lock order. It just queues; the waiting for ACKs is left to the sender thread.
  box_.setSink([this](std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(qMu_);
    queue_.emplace_back(bytes.begin(), bytes.end());
    work_.set();
  });
  sender_ = plat::Thread([this](plat::Event& exit) { senderLoop(exit); });
}

// The order matters. Once liveLine_ is null, out() drops its bytes; then the line goes, then the
// sender. The sink is removed because box_ is the first member and so is destroyed last, after
// queue_ and qMu_ are gone.
SerialBox::~SerialBox() {
  liveLine_ = nullptr;
  line_.reset();  // no more bytes from the PC
  sender_.stop(plat::Thread::kDefaultStopMs);
  box_.setSink(nullptr);
}

bool SerialBox::serveVirtual(const std::string& socketPath, std::string* error) {
  line_ = SerialLine::serveVirtual(socketPath, *this, error);
  // The line's receive thread may call back before this store. Until then out() finds null and
  // drops the bytes.
  liveLine_ = line_.get();
  return line_ != nullptr;
}

bool SerialBox::servePty(std::string* error) {
  line_ = SerialLine::servePty(*this, error);
  liveLine_ = line_.get();
  return line_ != nullptr;
}

const std::string& SerialBox::path() const {
  // Static, so the returned reference stays valid when there is no line.
  static const std::string none;
  return line_ ? line_->path() : none;
}

SerialBox::Stage SerialBox::stage() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return stage_;
}

std::string SerialBox::runningVersion() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return stage_ == Stage::Firmware ? running_ : std::string();
}

std::string SerialBox::flashVersion() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return flash_;
}

void SerialBox::corruptNextBlock() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  corruptNext_ = true;
}

void SerialBox::loseNextAck() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  loseAck_ = true;
}

// Sets the count rather than adding to it. While busy_ and nakBlocks_ are both above 0,
// blockComplete uses up busy_ first.
void SerialBox::busyFor(uint32_t blocks) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  busy_ = blocks;
}

void SerialBox::nakFor(uint32_t blocks) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  nakBlocks_ = blocks;
}

void SerialBox::noiseBurst(std::vector<uint8_t> bytes) {
  if (line_) line_->injectNoise(Direction::ToPc, std::move(bytes));
}

void SerialBox::setSilent(bool on) {
  if (!line_) return;
  line_->setSilent(Direction::ToPc, on);
  line_->setSilent(Direction::ToBox, on);
}

void SerialBox::setSpeedMismatch(uint32_t boxBaud) {
  if (line_) line_->setBoxBaud(boxBaud);
}

void SerialBox::setFrameHandler(std::function<void(const std::vector<uint8_t>&)> handler) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  handler_ = std::move(handler);
}

// Takes only qMu_, so it can be called with or without mu_ held. One signal is enough for several
// frames because the sender empties the queue each time it wakes.
void SerialBox::sendFrame(std::vector<uint8_t> frame) {
  std::lock_guard<std::mutex> guard(qMu_);
  queue_.push_back(std::move(frame));
  work_.set();
}

void SerialBox::out(std::initializer_list<uint8_t> bytes) {
  if (SerialLine* line = liveLine_) line->send(bytes.begin(), bytes.size());
}

void SerialBox::out(const std::vector<uint8_t>& bytes) {
  if (SerialLine* line = liveLine_) line->send(bytes.data(), bytes.size());
}

// --- reset wiring and the bootstrap loader ---------------------------------

void SerialBox::onConnect() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  // A block cut off by the previous disconnect must not swallow the first bytes of the new
  // connection.
  rx_ = Rx::Type;
}

void SerialBox::onDisconnect() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  rx_ = Rx::Type;
  dtr_ = rts_ = false;
}

// Acts on edges of the reset line only, so the old levels are read before dtr_ and rts_ are
// overwritten. With the default wiring, RTS going on means reset; when RTS goes off, DTR on
// selects the bootstrap and DTR off a normal start.
void SerialBox::onLines(bool dtr, bool rts) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  const bool rtsIsReset = cfg_.resetLine == SerialBoxConfig::ResetLine::Rts;
  const bool wasReset = rtsIsReset ? rts_ : dtr_;
  const bool reset = rtsIsReset ? rts : dtr;
  const bool bootSelect = rtsIsReset ? dtr : rts;
  dtr_ = dtr;
  rts_ = rts;
  if (reset && !wasReset) {
    stage_ = Stage::Reset;
    ++resets_;
    ++generation_;  // what the firmware had queued dies with it
    return;
  }
  if (!reset && wasReset) {
    if (bootSelect) {
      stage_ = Stage::BootstrapWait;
      // Everything collected by an earlier, perhaps broken, download is dropped. flashLoader_
      // needs no clearing here, as it is set anew when the second stage ends.
      firstStageCount_ = 0;
      packet_.clear();
      loaderImage_.clear();
      image_.clear();
      loaderBegun_ = false;
    } else {
      powerUp();
    }
  }
}

void SerialBox::powerCycle() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  ++resets_;
  ++generation_;
  powerUp();
}

bool SerialBox::programmerRuns() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return programmerRuns_ && stage_ == Stage::Firmware;
}

// With a replaceable loader only bootFlash_ decides whether something runs; flash_ matters only
// without one, where an empty version text means no firmware.
void SerialBox::powerUp() {
  programmerRuns_ = false;
  packet_.clear();
  if (cfg_.replaceableLoader) {
    stage_ = bootFlash_.bootable() ? Stage::FlashLoader : Stage::Halted;
  } else if (flash_.empty()) {
    stage_ = Stage::Halted;
  } else {
    startFirmware(flash_);
  }
}

// Takes mu_ itself because the constructor calls it unlocked; the other callers already hold it,
// which the recursive mutex allows. The version also goes into the Box's config so that its
// firmware version answer matches. Lock order is kept: mu_ first, then the Box's lock.
void SerialBox::startFirmware(const std::string& version) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  stage_ = Stage::Firmware;
  running_ = version;
  rx_ = Rx::Type;
  rxFrame_.clear();
  box_.updateConfig([&](BoxConfig& c) { c.firmwareVersion = version; });
}

void SerialBox::onBytes(const uint8_t* data, size_t n) {
  std::vector<std::vector<uint8_t>> done;
  {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    // One time stamp serves the whole chunk, so the stale-block test can only fire on the first
    // byte of a chunk.
    const uint32_t now = plat::tickMs();
    for (size_t i = 0; i < n; ++i) {
      // Checked for each byte, because a C1 in the middle of a chunk starts the firmware and the
      // bytes after it already belong to the block protocol.
      if (stage_ == Stage::Firmware) {
        firmwareByte(data[i], now, &done);
      } else {
        bootstrapByte(data[i]);
      }
    }
  }
  // Frames go on in arrival order, after the ACKs of the whole chunk have been handed to the line.
  for (auto& frame : done) frameComplete(std::move(frame));
}

// Runs with mu_ held. packet_ collects the unit being received, and its being empty marks a
// boundary where a new record or command may start. Input that breaks the sequence leads to
// Halted, which ignores further bytes until a reset or power cycle.
void SerialBox::bootstrapByte(uint8_t b) {
  switch (stage_) {
    case Stage::FlashLoader: {
      packet_.push_back(b);
      // Keeps a sliding window of the last four bytes, so noise before the query does no harm: 55
      // 04 00 00 FC matches on its fifth byte, once 55 has dropped out.
      if (packet_.size() > kIdentQuery.size()) packet_.erase(packet_.begin());
      if (packet_ != kIdentQuery) return;
      packet_.clear();
      if (!cfg_.loaderAnswer.empty()) return out(cfg_.loaderAnswer);
      std::vector<uint8_t> a(22, 0);
      a[0] = 0x16;
      a[4] = 0x01;
      a[13] = 'L';
      a[14] = 'D';
      a[15] = 'R';
      // Low byte first: a loaderCode of 0x00FE is sent as FE 00.
      a[18] = static_cast<uint8_t>(cfg_.loaderCode);
      a[19] = static_cast<uint8_t>(cfg_.loaderCode >> 8);
      a[20] = bootFlash_.minor();
      a[21] = bootFlash_.major();
      out(a);
      return;
    }
    case Stage::BootstrapWait:
      if (b != 0x00) return;
      out({cfg_.bootstrapId});
      stage_ = cfg_.bootstrapId == 0xFF ? Stage::Halted : Stage::FirstStage;
      firstStageCount_ = 0;
      return;
    case Stage::FirstStage:
      // The bytes are counted, not inspected. With the default size of 64, 01 goes out after byte
      // 32 and 02 after byte 64; a size of 32 would send both after the same byte.
      ++firstStageCount_;
      if (firstStageCount_ == 32) out({0x01});
      if (firstStageCount_ == cfg_.firstStageSize) {
        out({0x02});
        stage_ = Stage::SecondStage;
        packet_.clear();
      }
      return;
    case Stage::SecondStage:
      // 01 ends the stage only at a record boundary; inside a record it is ordinary data. The
      // search for "FLASH" runs over the joined data, so a text split across two records is still
      // found.
      if (packet_.empty() && b == 0x01) {
        out({0x03});
        flashLoader_ = contains(loaderImage_, "FLASH");
        stage_ = Stage::SecondStageStart;
        return;
      }
      if (packet_.empty() && b != 0x00) {
        stage_ = Stage::Halted;  // not a loader record: the first stage gives up
        return;
      }
      packet_.push_back(b);
      // Four header bytes plus n data bytes: n = 5 completes at 9 bytes, n = 0 with the header
      // alone. The size test first keeps packet_[3] in range. The address is not used, so data is
      // joined in arrival order.
      if (packet_.size() >= 4 && packet_.size() == 4u + packet_[3]) {
        loaderImage_.insert(loaderImage_.end(), packet_.begin() + 4, packet_.end());
        packet_.clear();
      }
      return;
    case Stage::SecondStageStart:
      packet_.push_back(b);
      if (packet_.size() == 1 && b == 0xFA) return;
      if (packet_.size() == 2 && b == 0x40) {
        out({0x04});
        stage_ = Stage::Loader;
        packet_.clear();
        return;
      }
      stage_ = Stage::Halted;
      return;
    case Stage::Loader:
      if (packet_.empty()) {
        switch (b) {
          case 0xC2:
            out({kLoaderAck});
            return;
          // Starts a fresh image and permits blocks. The RAM loader takes this without an answer.
          case 0xC0:
            loaderBegun_ = true;
            image_.clear();
            if (flashLoader_) out({kLoaderAck});  // erased
            return;
          case 0xC1: {
            // Acknowledged before the stage changes, so the PC gets this byte ahead of anything
            // the started firmware sends.
            out({kLoaderAck});
            const std::string version = versionIn(image_);
            // The programmer runs from RAM: it counts as a RAM download, leaves flash_ as it is
            // and reports an empty running version.
            if (cfg_.replaceableLoader && contains(image_, std::string(kFlashProgrammerMark))) {
              ++ramDownloads_;
              startFirmware("");
              programmerRuns_ = true;
              return;
            }
            if (flashLoader_) {
              flash_ = version;
              ++flashDownloads_;
            } else {
              ++ramDownloads_;
            }
            startFirmware(version);
            return;
          }
          case 0x00:
          case 0x01:
            // A block or end record before C0 leaves the switch and halts the loader.
            if (!loaderBegun_) break;
            packet_.push_back(b);
            return;
          default:
            break;
        }
        stage_ = Stage::Halted;
        return;
      }
      packet_.push_back(b);
      if (packet_[0] == 0x01) {  // end of the firmware: 01 FF
        if (b == 0xFF) {
          out({kLoaderAck});
          packet_.clear();
        } else {
          stage_ = Stage::Halted;
        }
        return;
      }
      // Five header bytes, n data bytes and a checksum: n = 3 completes at 9 bytes. The checksum
      // covers the address, the length and the data; the leading 00 would not change the sum. With
      // n = 0 nothing is added to the image.
      if (packet_.size() >= 5 && packet_.size() == 6u + packet_[4]) {
        const bool good = checksum(packet_.data() + 1, packet_.size() - 1) == 0;
        if (!good) {
          stage_ = Stage::Halted;  // a bad block ends the download
          return;
        }
        image_.insert(image_.end(), packet_.begin() + 5, packet_.end() - 1);
        if (flashLoader_) out({kLoaderAck});
        packet_.clear();
      }
      return;
    default:
      return;  // in reset or halted: bytes are lost
  }
}

// --- the firmware's block protocol ------------------------------------------

void SerialBox::firmwareByte(uint8_t b, uint32_t now, std::vector<std::vector<uint8_t>>* done) {
  // Unsigned subtraction survives the wrap of the millisecond counter: from 0xFFFFFFF0 to
  // 0x00000010 gives 32 ms.
  if (rx_ != Rx::Type && now - lastByteMs_ > kStaleBlockMs) rx_ = Rx::Type;
  lastByteMs_ = now;
  switch (rx_) {
    case Rx::Type:
      // Types 2 to 5 open a block: 2 first, 3 middle, 4 last, 5 a whole frame in one. ACK, NAK and
      // the life-sign query count only here, between blocks; within a payload 06 is plain data.
      if (b >= 2 && b <= 5) {
        rxType_ = b;
        rx_ = Rx::Length;
      } else if (b == kAck) {
        ack_.set();
      } else if (b == kNak) {
        nak_.set();
      } else if (b == kLifeSignQuery) {
        out({kLifeSign});
      }
      return;
    case Rx::Length:
      // One more than the length byte, for the checksum. A length of 0 still needs one byte, so
      // rxNeed_ is never 0 and the payload state always has an end.
      rxNeed_ = static_cast<size_t>(b) + 1;
      rxBlock_.clear();
      rx_ = Rx::Payload;
      return;
    case Rx::Payload:
      rxBlock_.push_back(b);
      if (rxBlock_.size() == rxNeed_) {
        rx_ = Rx::Type;
        blockComplete(done);
      }
      return;
  }
}

// The checksum comes first, so a damaged block does not use up a busy or NAK fault. A block
// refused in any of these ways adds nothing to rxFrame_, so the PC can repeat it.
void SerialBox::blockComplete(std::vector<std::vector<uint8_t>>* done) {
  if (checksum(rxBlock_.data(), rxBlock_.size()) != 0) {
    out({kNak});
    return;
  }
  if (busy_ > 0) {
    --busy_;
    out({kBusy});
    return;
  }
  if (nakBlocks_ > 0) {
    --nakBlocks_;
    out({kNak});
    return;
  }
  if (loseAck_) {
    loseAck_ = false;
  } else {
    out({kAck});
  }
  // Types 2 and 5 start a frame and discard what an unfinished one left behind. The checksum byte
  // is cut off when the block is appended.
  if (rxType_ == 2 || rxType_ == 5) rxFrame_.clear();
  rxFrame_.insert(rxFrame_.end(), rxBlock_.begin(), rxBlock_.end() - 1);
  if (rxType_ == 4 || rxType_ == 5) {
    done->emplace_back();
    // The swap hands the frame over without copying and leaves rxFrame_ empty.
    done->back().swap(rxFrame_);
  }
}

// Must run without mu_, since the Box and the handler take locks of their own. The identification
// query is answered first, whether the programmer, a test handler or the Box would get the frame.
void SerialBox::frameComplete(std::vector<uint8_t> frame) {
  if (frame == kIdentQuery) {
    std::vector<uint8_t> object = identification();  // takes the Box's lock: not under qMu_
    std::lock_guard<std::mutex> guard(qMu_);
    queue_.push_back(std::move(object));
    work_.set();
    return;
  }
  std::function<void(const std::vector<uint8_t>&)> handler;
  bool programmer;
  {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    // Copied so that the handler runs unlocked and may itself call sendFrame or setFrameHandler.
    handler = handler_;
    programmer = programmerRuns_;
  }
  if (programmer) {
    if (auto a = programmer_.command(frame)) sendFrame(std::move(*a));
    return;
  }
  if (handler) {
    handler(frame);
    return;
  }
  box_.receive(frame.data(), frame.size());
}

std::vector<uint8_t> SerialBox::identification() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);  // running_
  const BoxConfig c = box_.config();
  // Two header bytes, the 62-byte record and two trailing bytes left at 0 make 66, the 0x42 in the
  // first byte.
  std::vector<uint8_t> object(66, 0);
  object[0] = 0x42;
  uint8_t* r = object.data() + 2;  // the 62-byte record
  auto put32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto text = [](uint8_t* p, size_t room, const std::string& s) {
    // Copies at most room - 1 characters, so the zeroed buffer always leaves a terminator. The
    // version field of 9 holds the 8 characters of "1.00 SIM" exactly.
    std::memcpy(p, s.data(), std::min(s.size(), room - 1));
  };
  put32(r + 4, c.serialNumber);
  text(r + 13, 9, running_);
  text(r + 22, 16, c.hardwareName);
  text(r + 38, 16, c.manufacturer);
  put32(r + 54, c.productionDate);
  r[58] = static_cast<uint8_t>(cfg_.firmwareCode);
  r[59] = static_cast<uint8_t>(cfg_.firmwareCode >> 8);
  unsigned major = 0, minor = 0;
  // "1.23" gives major 1 and minor 23; a text that does not start with a number leaves both at 0.
  std::sscanf(running_.c_str(), "%u.%u", &major, &minor);
  r[60] = static_cast<uint8_t>(minor);
  r[61] = static_cast<uint8_t>(major);
  return object;
}

// Sends one block and repeats it after a NAK or a timeout, up to kMaxTries times; true only after
// an ACK. n must not exceed 255, as the length travels in one byte. With the default timeout a
// silent PC holds the sender for about 8 seconds.
bool SerialBox::sendBlock(uint8_t type, const uint8_t* data, size_t n, plat::Event& exit) {
  std::vector<uint8_t> block = {type, static_cast<uint8_t>(n)};
  block.insert(block.end(), data, data + n);
  block.push_back(checksum(data, n));
  const uint64_t generation = generation_;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    std::vector<uint8_t> wire = block;
    {
      std::lock_guard<std::recursive_mutex> guard(mu_);
      if (stage_ != Stage::Firmware || generation != generation_) return false;
      if (corruptNext_) {
        corruptNext_ = false;
        // Only this try's copy is damaged, so the repeat after the PC's NAK carries the right
        // checksum.
        wire.back() ^= 0xFF;
      }
      // Clears answers left from an earlier try. An ACK is processed under mu_, so none can slip
      // in between the reset and the send.
      ack_.reset();
      nak_.reset();
      out(wire);
    }
    // Waits with mu_ released; the receive thread needs that lock to process the ACK.
    const int got = plat::waitAny({&exit, &ack_, &nak_}, cfg_.ackTimeoutMs);
    if (got == 0) return false;
    if (got == 1) return true;
  }
  return false;
}

void SerialBox::senderLoop(plat::Event& exit) {
  for (;;) {
    const int got = plat::waitAny({&exit, &work_}, 500);
    if (got == 0) return;
    for (;;) {
      std::vector<uint8_t> frame;
      {
        std::lock_guard<std::mutex> guard(qMu_);
        if (queue_.empty()) break;
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool ident = frame.size() == 66 && frame[0] == 0x42;
      size_t size = ident ? kIdentBlockSize : box_.config().serialBlockSize;
      // A block length must fit in one byte, and a configured size of 0 means the largest, 255.
      if (size == 0 || size > 255) size = 255;
      // An empty frame also goes this way, as a type 5 block of length 0.
      if (frame.size() <= size) {
        sendBlock(5, frame.data(), frame.size(), exit);
        continue;
      }
      size_t offset = 0;
      while (offset < frame.size()) {
        const size_t n = std::min(size, frame.size() - offset);
        // A 250-byte frame with size 100 goes out as 100 (type 2), 100 (type 3) and 50 (type 4).
        // The 66-byte identification object always goes as 64 and 2.
        const uint8_t type = offset == 0 ? 2 : (offset + n == frame.size() ? 4 : 3);
        // When one block fails, the rest of its frame is dropped and the sender goes on with the
        // next frame.
        if (!sendBlock(type, frame.data() + offset, n, exit)) break;
        offset += n;
      }
      if (exit.isSet()) return;
    }
  }
}

}  // namespace boxsim
