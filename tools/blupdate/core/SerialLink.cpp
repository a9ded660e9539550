#include "SerialLink.h"

#include "BlockCodec.h"
#include "FirmwareLoader.h"
#include "platform/time.h"

namespace blupdate {

namespace {

namespace serial = plat::serial;
using linkserial::BlockType;

constexpr uint8_t kIdentQuery[] = {0x04, 0x00, 0x00, 0xFC};
constexpr uint32_t kNakPauseMs = 300;
constexpr uint32_t kBusyPauseMs = 150;
constexpr int kMaxStrayBytes = 64;  // bytes before an answer block that are no block type

}  // namespace

std::unique_ptr<SerialLink> SerialLink::open(unsigned comPort, std::string* error) {
  auto link = std::unique_ptr<SerialLink>(new SerialLink(comPort));
  auto fail = [&](const serial::Result& r) -> std::unique_ptr<SerialLink> {
    *error = "COM" + std::to_string(comPort) + ": " + r.text;
    return nullptr;
  };
  if (auto r = link->port_.open(comPort); !r.ok()) return fail(r);
  link->timeouts_ = serial::Timeouts{20, 1, 1000, 0, 0};
  serial::LineSettings line;
  line.baud = 115200;
  if (auto r = link->port_.configure(line); !r.ok()) return fail(r);
  if (auto r = link->port_.setTimeouts(link->timeouts_); !r.ok()) return fail(r);
  link->port_.setDtr(false);
  link->port_.setRts(false);
  return link;
}

int SerialLink::readByte() {
  uint8_t b = 0;
  auto r = port_.read(&b, 1);
  return r.ok() && r.count == 1 ? b : -1;
}

std::optional<LoaderIdentity> SerialLink::identify() {
  port_.purge(serial::kPurgeRx | serial::kPurgeTx);
  if (!port_.write(kIdentQuery, sizeof kIdentQuery).ok()) return std::nullopt;
  plat::pause(50);
  const int n = readByte();
  // The length counts itself; an answer too short to hold the code and the
  // version is no identification (and is not read from unread bytes).
  if (n < static_cast<int>(kIdentAnswerMin)) return std::nullopt;
  std::vector<uint8_t> a(static_cast<size_t>(n));
  a[0] = static_cast<uint8_t>(n);
  auto r = port_.read(a.data() + 1, a.size() - 1);
  if (!r.ok() || r.count != a.size() - 1) return std::nullopt;
  LoaderIdentity id;
  id.firmwareCode = static_cast<uint16_t>(a[18] | (a[19] << 8));
  id.minor = a[20];
  id.major = a[21];
  return id;
}

bool SerialLink::startProgrammer(const UpdateFiles& files, std::string* error) {
  linkserial::LoaderSettings s;
  s.resetType = 0;  // DTR released first
  s.bootBlockSize = 230;
  s.bootWait = 500;
  s.timeouts = timeouts_;
  // Start-address records carry no bytes for the box: skipped, as the USB
  // route skips them.
  s.firmwarePolicy = linklayer::hex::Policy::serialFirmware();
  s.firmwarePolicy.actions[linklayer::hex::kStartSegmentAddress] = linklayer::hex::Action::Skip;
  s.firmwarePolicy.actions[linklayer::hex::kStartLinearAddress] = linklayer::hex::Action::Skip;
  linkserial::CFirmwareLoader loader(port_, s);
  if (!loader.EnterBootstrap(files.firstStage)) {
    *error = "the bootstrap loader did not take the first stage (" + files.firstStage + ")";
    return false;
  }
  if (!loader.SendSecondStage(files.secondStage)) {
    *error = "the bootstrap loader did not start the second stage (" + files.secondStage + ")";
    return false;
  }
  if (!loader.TransferFirmware(files.programmer, false)) {
    *error = "the flash programmer did not load into RAM (" + files.programmer + ")";
    return false;
  }
  port_.setTimeouts(timeouts_);
  plat::pause(300);
  return true;
}

bool SerialLink::sendFrame(const std::vector<uint8_t>& frame) {
  for (const auto& cut : linkserial::cutFrame(frame.size(), kBlockData)) {
    const auto block = linkserial::buildBlock(cut.type, frame.data() + cut.offset, cut.length);
    int errors = 0, busy = 0;
    for (;;) {
      if (!port_.write(block.data(), block.size()).ok()) return false;
      const int answer = readByte();
      if (answer == linkserial::kAck) break;
      if (answer == linkserial::kBusy) {
        if (++busy > kMaxBusy) return false;
        plat::pause(kBusyPauseMs);
        continue;
      }
      // NAK, silence or anything else: the block again, a bounded number of times.
      if (++errors > kMaxBlockErrors) return false;
      port_.purge(serial::kPurgeRx);
      plat::pause(kNakPauseMs);
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> SerialLink::readFrame() {
  std::vector<uint8_t> frame;
  int stray = 0, bad = 0;
  for (;;) {
    const int type = readByte();
    if (type < 0) return std::nullopt;
    if (type < 2 || type > 5) {
      if (++stray > kMaxStrayBytes) return std::nullopt;
      continue;
    }
    const int n = readByte();
    if (n < 0) return std::nullopt;
    std::vector<uint8_t> block(static_cast<size_t>(n) + 1);
    auto r = port_.read(block.data(), block.size());
    if (!r.ok() || r.count != block.size()) return std::nullopt;
    uint8_t sum = 0;
    for (uint8_t b : block) sum = static_cast<uint8_t>(sum + b);
    const uint8_t reply = sum == 0 ? linkserial::kAck : linkserial::kNak;
    port_.write(&reply, 1);
    if (sum != 0) {
      if (++bad > kMaxBlockErrors) return std::nullopt;
      continue;  // the box sends it again
    }
    if (type == 2 || type == 5) frame.clear();
    frame.insert(frame.end(), block.begin(), block.end() - 1);
    if (type == 4 || type == 5) return frame;
  }
}

std::optional<SubAnswer> SerialLink::command(uint8_t sub, std::span<const uint8_t> data) {
  const size_t n = data.size() + 1;
  std::vector<uint8_t> frame = {0x01, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xFE, sub};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(0x02);
  port_.purge(serial::kPurgeRx);
  if (!sendFrame(frame)) return std::nullopt;
  auto a = readFrame();
  if (!a || a->size() < 7 || (*a)[0] != 0x01 || (*a)[4] != 0xFE) return std::nullopt;
  const size_t len = (*a)[2] | ((*a)[3] << 8);
  if (len == 0 || a->size() != len + 6 || a->back() != 0x02) return std::nullopt;
  SubAnswer answer;
  answer.status = (*a)[5];
  answer.data.assign(a->begin() + 6, a->end() - 1);
  return answer;
}

void SerialLink::finish() { port_.close(); }

std::string SerialLink::describe() const { return "Tessel+ KV on COM" + std::to_string(number_); }

}  // namespace blupdate
