/*
 * Brings the box from reset to running firmware over its serial line. The download goes through
 * EnterBootstrap, SendSecondStage and TransferFirmware in that order, since each talks to the code
 * the one before has started. All bytes pass through Send and Receive; Receive shortens the line's
 * time-outs for one read and then puts back those in s_.timeouts, so that field is the shared
 * record of what the line should be set to.
 */
#include "FirmwareLoader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "link/IntelHex.h"
#include "link/Trace.h"
#include "platform/time.h"

namespace linkserial {
namespace {

using linklayer::trace;
namespace hex = linklayer::hex;
namespace serial = plat::serial;

constexpr uint8_t kBaudDetect = 0x00;
constexpr uint8_t kIdFailure = 0xFF;
constexpr uint8_t kFirstStageRunning = 0x01;
constexpr uint8_t kFirstStageComplete = 0x02;
constexpr uint8_t kSecondStageEnd = 0x01;
constexpr uint8_t kSecondStageReceived = 0x03;
constexpr uint8_t kSecondStageStart[] = {0xFA, 0x40};
constexpr uint8_t kSecondStageRunning = 0x04;
constexpr uint8_t kHello = 0xC2;
constexpr uint8_t kLoaderAck = 0x10;
constexpr uint8_t kBeginTransfer = 0xC0;
constexpr uint8_t kFirmwareEnd[] = {0x01, 0xFF};
constexpr uint8_t kRunFirmware = 0xC1;
constexpr uint8_t kLifeSignQuery = 0x55;
constexpr uint8_t kLifeSign = 0xAA;
constexpr size_t kFirstStageCheckAt = 32;
// A block in the serial block protocol's own format: type 5, length 4, payload 04 00 00 FC. The
// payload adds up to 100 hex, which is 0 in eight bits, so the checksum is 00.
constexpr uint8_t kIdentQuery[] = {0x05, 0x04, 0x04, 0x00, 0x00, 0xFC, 0x00};
constexpr size_t kIdentFirstBlock = 67;  // 02 40 + 64 payload bytes + checksum
constexpr size_t kIdentLastBlock = 5;    // 04 02 + 2 payload bytes + checksum

// Reads a hex file; nullopt (traced) when it cannot be read.
std::optional<std::string> loadHex(const std::string& path) {
  auto text = hex::loadFile(path);
  if (!text) trace("cannot open %s\n", path.c_str());
  return text;
}

}  // namespace

// line_ refers to the object ownLine_ holds, so ownLine_ must stay declared before line_ in the
// class: members are initialized in declaration order.
CFirmwareLoader::CFirmwareLoader(serial::Port& port, LoaderSettings settings)
    : ownLine_(std::make_unique<PortLine>(port)), line_(*ownLine_), s_(settings) {}

CFirmwareLoader::CFirmwareLoader(LoaderLine& line, LoaderSettings settings)
    : line_(line), s_(settings) {}

void PortLine::pause(uint32_t ms) { plat::pause(ms); }

bool CFirmwareLoader::Send(const uint8_t* data, size_t n) {
  return line_.write(data, n);
}

size_t CFirmwareLoader::Receive(uint8_t* out, size_t n, uint32_t waitMs) {
  serial::Timeouts t = s_.timeouts;
  // The port's own total time-out ends a silent read first; the caller's
  // wait ends it when it is shorter.
  const uint64_t portTotal =
      t.readTotalMultiplier == 0 && t.readTotalConstant == 0
          ? UINT64_MAX
          : static_cast<uint64_t>(t.readTotalMultiplier) * n + t.readTotalConstant;
  // Only a shorter wait replaces the port's total. With a constant of 500 and no multiplier, a
  // wait of 2000 still ends after 500 ms. The constant is kept at 1 or more because two zeros mean
  // no total time-out at all.
  if (waitMs < portTotal) {
    t.readTotalMultiplier = 0;
    t.readTotalConstant = std::max<uint32_t>(waitMs, 1);
  }
  if (!line_.setTimeouts(t)) return 0;
  const size_t got = line_.read(out, n);
  line_.setTimeouts(s_.timeouts);
  return got;
}

int CFirmwareLoader::ReceiveByte(uint32_t waitMs) {
  uint8_t b = 0;
  // Widening to int keeps a received 0xFF (255) apart from -1 for no byte.
  return Receive(&b, 1, waitMs) == 1 ? b : -1;
}

bool CFirmwareLoader::expectByte(uint8_t wanted, uint32_t waitMs, const char* step) {
  const int got = ReceiveByte(waitMs);
  if (got == wanted) return true;
  if (got < 0) {
    trace("%s: no answer (expected 0x%02X)\n", step, wanted);
  } else {
    trace("%s: answer 0x%02X (expected 0x%02X)\n", step, static_cast<unsigned>(got), wanted);
  }
  return false;
}

bool CFirmwareLoader::ResetPulse() {
  bool ok = line_.setDtr(true) && line_.setRts(true);
  line_.pause(10);
  // The call stands to the left of && so that it runs even when ok is already false; the other way
  // round, a failed step would leave a line set.
  ok = line_.setDtr(false) && ok;
  ok = line_.setRts(false) && ok;
  return ok;
}

bool CFirmwareLoader::WaitLifeSign(uint32_t timeoutMs) {
  bool alive = false;
  // 3000 ms gives 30 queries, and a time-out below 100 gives none and returns false. A wrong byte
  // counts as a miss and the next query follows.
  for (uint32_t i = 0; i < timeoutMs / 100 && !alive; ++i) {
    if (!SendByte(kLifeSignQuery)) break;
    alive = ReceiveByte(100) == kLifeSign;
  }
  // An answer that comes after its query gave up must not be taken for the
  // next exchange's first byte.
  line_.purge(serial::kPurgeRx);
  return alive;
}

bool CFirmwareLoader::ReadHwSwInfo(HwSwInfo* info) {
  // Drops leftover input, which would otherwise be read as the acknowledgement of the query.
  line_.purge(serial::kPurgeRx);
  if (!Send(kIdentQuery, sizeof kIdentQuery)) return false;
  if (!expectByte(0x06, kAckMs, "identification")) return false;
  uint8_t first[kIdentFirstBlock];
  if (Receive(first, sizeof first, kIdentBlockMs) != sizeof first || first[0] != 0x02 ||
      first[1] != 0x40) {
    trace("identification: first block missing\n");
    return false;
  }
  SendByte(0x06);
  uint8_t last[kIdentLastBlock];
  // Nothing from this block goes into *info, but it has to arrive before the record is copied, so
  // a broken exchange leaves *info untouched.
  if (Receive(last, sizeof last, kIdentBlockMs) != sizeof last || last[0] != 0x04) {
    trace("identification: last block missing\n");
    return false;
  }
  SendByte(0x06);
  // The object starts at first[2] with its length; the record is its bytes
  // 2 to 63.
  std::memcpy(info, first + 4, sizeof(HwSwInfo));
  return true;
}

bool CFirmwareLoader::EnterBootstrap(const std::string& bootFile1) {
  // Chooses which line is released first: RTS for reset type 1, DTR for any other value. The
  // second line follows 750 ms later.
  const bool rtsFirst = s_.resetType == 1;
  line_.setDtr(true);
  line_.setRts(true);
  line_.pause(s_.bootWait);
  if (rtsFirst) line_.setRts(false); else line_.setDtr(false);
  line_.pause(750);
  // Clears both directions while the second line is still set, so that old bytes do not mix with
  // the exchange that starts once it is released.
  line_.purge(serial::kPurgeRx | serial::kPurgeTx);
  if (rtsFirst) line_.setDtr(false); else line_.setRts(false);
  if (!SendByte(kBaudDetect)) return false;
  line_.pause(10);
  const int id = ReceiveByte(kAnswerMs);
  if (id == kIdFailure) {
    trace("bootstrap loader: identification byte 0xFF\n");
    return false;
  }
  // No answer: go on as if one had come; the first-stage check below
  // catches a box that is not there.
  line_.purge(serial::kPurgeRx | serial::kPurgeTx);

  auto text = loadHex(bootFile1);
  if (!text) return false;
  hex::Reader reader(*text, hex::Policy::serialFirstStage());
  hex::Record rec;
  size_t sent = 0;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) {
      trace("%s: %s\n", bootFile1.c_str(), reader.errorText().c_str());
      return false;
    }
    if (status == hex::Reader::Status::End) break;
    if (rec.action != hex::Action::Data) continue;
    for (uint8_t b : rec.data) {
      if (!SendByte(b)) return false;
      // sent counts bytes across records, so with 16-byte records the check falls after the second
      // one. It happens once; a first stage of fewer than 32 bytes is judged by the final answer
      // alone.
      if (++sent == kFirstStageCheckAt && !expectByte(kFirstStageRunning, kAnswerMs, "first stage"))
        return false;
    }
  }
  return expectByte(kFirstStageComplete, kAnswerMs, "first stage end");
}

bool CFirmwareLoader::SendSecondStage(const std::string& bootFile2) {
  auto text = loadHex(bootFile2);
  if (!text) return false;
  hex::Reader reader(*text, hex::Policy::serialSecondStage());
  hex::Record rec;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) {
      trace("%s: %s\n", bootFile2.c_str(), reader.errorText().c_str());
      return false;
    }
    if (status == hex::Reader::Status::End) break;
    if (rec.action != hex::Action::Data) continue;
    // Each record becomes 00, the 16-bit offset high byte first, the count and the data: 16 bytes
    // at offset 1234 hex start with 00 12 34 10. No answer is awaited per record; the first comes
    // after the end byte.
    std::vector<uint8_t> packet = {0x00, static_cast<uint8_t>(rec.offset >> 8),
                                   static_cast<uint8_t>(rec.offset & 0xFF),
                                   static_cast<uint8_t>(rec.data.size())};
    packet.insert(packet.end(), rec.data.begin(), rec.data.end());
    if (!Send(packet.data(), packet.size())) return false;
  }
  if (!SendByte(kSecondStageEnd)) return false;
  if (!expectByte(kSecondStageReceived, kAnswerMs, "second stage")) return false;
  if (!Send(kSecondStageStart, sizeof kSecondStageStart)) return false;
  return expectByte(kSecondStageRunning, kAnswerMs, "second stage start");
}

bool CFirmwareLoader::sendFirmwareBlock(uint32_t address, const std::vector<uint8_t>& data,
                                        bool flash) {
  std::vector<uint8_t> packet = {0x00, static_cast<uint8_t>(address >> 16),
                                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                 static_cast<uint8_t>(data.size())};
  packet.insert(packet.end(), data.begin(), data.end());
  uint8_t sum = 0;
  // Starts at 1 because the leading 00 is not part of the checksum. One byte 10 at address 012345
  // (all hex) gives 01+23+45+01+10 = 7A, so 86 is appended.
  for (size_t i = 1; i < packet.size(); ++i) sum = static_cast<uint8_t>(sum + packet[i]);
  packet.push_back(static_cast<uint8_t>(0u - sum));
  if (!Send(packet.data(), packet.size())) return false;
  // Without flash the loader does not wait after a block, so a return of true then means only that
  // the bytes were sent.
  return !flash || expectByte(kLoaderAck, kAckMs, "flash block");
}

bool CFirmwareLoader::TransferFirmware(const std::string& firmwareFile, bool flash) {
  if (!SendByte(kHello) || !expectByte(kLoaderAck, kAnswerMs, "second stage hello")) return false;
  auto text = loadHex(firmwareFile);
  if (!text) return false;

  if (flash) {
    serial::Timeouts erase = s_.timeouts;
    erase.readTotalConstant = kEraseReadConstantMs;
    const serial::Timeouts saved = s_.timeouts;
    // Setting the line alone would not do: Receive works out its limit from s_.timeouts and
    // restores the line from it. With the port's usual constant, it would give up long before the
    // erase wait of 480000 ms; 480100 lies just above that wait, so the wait decides.
    s_.timeouts = erase;
    line_.setTimeouts(erase);
    const bool sent = SendByte(kBeginTransfer);
    const bool erased = sent && expectByte(kLoaderAck, kEraseMs, "flash erase");
    // Restored before the result is looked at, so a failed erase does not leave the long time-outs
    // in place.
    s_.timeouts = saved;
    line_.setTimeouts(saved);
    if (!erased) return false;
  } else if (!SendByte(kBeginTransfer)) {
    return false;
  }

  hex::Reader reader(*text, s_.firmwarePolicy);
  hex::Record rec;
  std::vector<uint8_t> block;
  uint32_t blockStart = 0;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) {
      trace("%s: %s\n", firmwareFile.c_str(), reader.errorText().c_str());
      return false;
    }
    if (status == hex::Reader::Status::End) break;
    if (rec.action != hex::Action::Data) continue;  // address records set the reader's base
    // True when the record starts right behind the collected bytes: with 32 bytes from 8000 hex,
    // the next must be at 8020. A gap forces a new block, since a block carries only its start
    // address.
    const bool continues = rec.address == blockStart + block.size();
    // A block's count is one byte: a record that would take it past 255
    // bytes starts the next block.
    if (!block.empty() && (!continues || block.size() >= s_.bootBlockSize ||
                           block.size() + rec.data.size() > 255)) {
      // The size is tested before a record is added, so a block may pass bootBlockSize: at 230
      // with 16-byte records it grows from 224 to 240 and is sent when the next record comes.
      if (!sendFirmwareBlock(blockStart, block, flash)) return false;
      block.clear();
    }
    if (block.empty()) blockStart = rec.address;
    block.insert(block.end(), rec.data.begin(), rec.data.end());
  }
  // The loop sends a block only when a further record arrives, so the last one is still waiting
  // here.
  if (!block.empty() && !sendFirmwareBlock(blockStart, block, flash)) return false;
  if (!Send(kFirmwareEnd, sizeof kFirmwareEnd)) return false;
  if (!expectByte(kLoaderAck, kAnswerMs, "firmware end")) return false;
  if (!SendByte(kRunFirmware)) return false;
  return expectByte(kLoaderAck, kAnswerMs, "firmware start");
}

}  // namespace linkserial
