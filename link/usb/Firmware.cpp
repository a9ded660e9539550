/*
 * Carries out the box's start dialogue: it identifies what is running, compares that with the
 * firmware file, and downloads an image to RAM, to flash or through the bootloader. attach() and
 * setFiles() must come first, because the exchanges use the handle, event and paths they store.
 * Image files become address-tagged blocks, which go out as loader sub-commands or checksummed
 * records, while the bootloader route builds one flat image and sends it in chunks by control
 * codes. Answers follow one pattern: write, wait for the data event, then read. The identity found
 * is kept in info_, from which the version objects are built.
 */
#include "Firmware.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "link/FirmwareFile.h"
#include "link/IntelHex.h"
#include "link/Trace.h"
#include "platform/time.h"

namespace linkusb {

namespace {

constexpr uint32_t kIdentTimeoutMs = 1000;
constexpr uint32_t kSubCommandTimeoutMs = 1500;
constexpr uint32_t kBootTimeoutMs = 1000;
constexpr uint32_t kRecordTimeoutMs = 1000;
constexpr uint32_t kBootImageSize = 0x80000;
constexpr size_t kBootChunk = 8008;
constexpr int kMaxAnswerReads = 64;      // stray input before a sub-command answer
constexpr int kMaxPolls = 600;           // 0x05 polls, 100 ms apart
constexpr int kMaxBlockRepeats = 16;     // a bootloader asking again and again

constexpr uint8_t kIdentQuery[] = {0x04, 0x00, 0x00, 0xFC};
constexpr uint8_t kTesselStart[] = {0x04, 0x00, 0x04, 0xF8};
// This frame and the next have the layout subCommand builds for a code without data: length 1,
// 0xFE, the code, end byte 0x02. They are kept ready-made because their senders bypass subCommand.
constexpr uint8_t kStartRam[] = {0x01, 0x00, 0x01, 0x00, 0xFE, 0x0A, 0x02};
constexpr uint8_t kLoaderInfo[] = {0x01, 0x00, 0x01, 0x00, 0xFE, 0x10, 0x02};

// Built at compile time: each entry is the effect of one byte value after eight shifts. For 0x80,
// seven shifts leave 1 and the eighth gives 0xA001.
constexpr auto kCrcTable = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}();

// Callers write through this by byte offset: identify puts five characters at 8 and version text
// at 13, and copies up to 62 bytes from offset 0. Moving or shrinking HwSwInfo's fields breaks
// them.
uint8_t* raw(HwSwInfo& info) { return reinterpret_cast<uint8_t*>(&info); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

// Layout, low bytes first: CRC at 0, class at 2, length at 4, service at 6, payload from 8, event
// handle in the last four bytes. The CRC covers class through payload, so 5 payload bytes give a
// CRC over bytes 2 to 12. It must be computed after those fields are filled; the handle and the
// zero padding stay outside it.
std::vector<uint8_t> bootBlock(uint16_t blockClass, uint16_t service, std::span<const uint8_t> payload,
                               uint32_t eventHandle) {
  std::vector<uint8_t> b(tkv::kBootBlockSize, 0);
  const size_t len = std::min<size_t>(payload.size(), tkv::kBootBlockSize - 12);
  b[2] = static_cast<uint8_t>(blockClass);
  b[3] = static_cast<uint8_t>(blockClass >> 8);
  b[4] = static_cast<uint8_t>(len);
  b[5] = static_cast<uint8_t>(len >> 8);
  b[6] = static_cast<uint8_t>(service);
  b[7] = static_cast<uint8_t>(service >> 8);
  std::copy_n(payload.begin(), len, b.begin() + 8);
  const uint16_t crc = crc16(std::span<const uint8_t>(b).subspan(2, 6 + len));
  b[0] = static_cast<uint8_t>(crc);
  b[1] = static_cast<uint8_t>(crc >> 8);
  std::memcpy(b.data() + tkv::kBootBlockSize - 4, &eventHandle, 4);
  return b;
}

bool readFirmwareBlocks(const std::string& path, const linklayer::hex::Policy& policy, size_t limit,
                        size_t hardMax, std::vector<ImageBlock>* blocks, std::string* error) {
  return readFirmwareBlocks(path, policy, BlockLimits{limit, hardMax, 0, 0}, blocks, error);
}

// Appends to *blocks without clearing it. After a false return it may already hold the blocks
// closed before the error, so callers must discard them.
bool readFirmwareBlocks(const std::string& path, const linklayer::hex::Policy& policy,
                        const BlockLimits& limits, std::vector<ImageBlock>* blocks, std::string* error) {
  auto text = linklayer::hex::loadFile(path);
  if (!text) {
    *error = "cannot read " + path;
    return false;
  }
  const size_t limit = limits.limit;
  // With a hardMax of 0, take would stay 0 and the inner loop would never advance.
  const size_t hardMax = std::max<size_t>(limits.hardMax, 1);
  linklayer::hex::Reader reader(*text, policy);
  ImageBlock pending;
  size_t total = 0;
  auto close = [&] {
    if (!pending.bytes.empty()) blocks->push_back(std::move(pending));
    pending = ImageBlock{};
  };
  linklayer::hex::Record rec;
  for (;;) {
    auto st = reader.next(&rec);
    if (st == linklayer::hex::Reader::Status::Error) {
      *error = path + ": " + reader.errorText();
      return false;
    }
    if (st == linklayer::hex::Reader::Status::End) break;
    // Closes the block but keeps reading until the reader reports End, so data after this record
    // starts a new block even at the next address.
    if (rec.action == linklayer::hex::Action::EndOfFile) {
      close();
      continue;
    }
    if (rec.action != linklayer::hex::Action::Data) continue;
    // Widened to 64 bits so that a record near the top of the 32-bit range can't wrap to a small
    // end address and pass.
    if (limits.addressEnd != 0 && uint64_t{rec.address} + rec.data.size() > limits.addressEnd) {
      *error = path + ": line " + std::to_string(rec.line) + ": address outside the box's memory";
      return false;
    }
    total += rec.data.size();
    if (limits.maxTotalBytes != 0 && total > limits.maxTotalBytes) {
      *error = path + ": line " + std::to_string(rec.line) + ": image larger than " +
               std::to_string(limits.maxTotalBytes) + " bytes";
      return false;
    }
    size_t done = 0;
    while (done < rec.data.size()) {
      const uint32_t address = rec.address + static_cast<uint32_t>(done);
      // A block closes on an address gap or once it has reached limit, checked before more is
      // added. With limit 40 and adjoining 16-byte records, it grows to 16, 32, then 48 and closes
      // at the next record. hardMax splits a record instead: with 247, a 255-byte record becomes
      // blocks of 247 and 8.
      if (!pending.bytes.empty() &&
          (address != pending.address + pending.bytes.size() || pending.bytes.size() >= limit ||
           pending.bytes.size() >= hardMax))
        close();
      if (pending.bytes.empty()) pending.address = address;
      const size_t take = std::min(rec.data.size() - done, hardMax - pending.bytes.size());
      pending.bytes.insert(pending.bytes.end(), rec.data.begin() + static_cast<long>(done),
                           rec.data.begin() + static_cast<long>(done + take));
      done += take;
    }
  }
  close();
  return true;
}

// The event is borrowed, not owned, and must outlive its use here.
void CFirmware::attach(DeviceHandle device, int kind, plat::Event* event) {
  device_ = std::move(device);
  kind_ = kind;
  event_ = event;
}

void CFirmware::setFiles(std::string firmware, std::string blUpdate) {
  firmwareFile_ = std::move(firmware);
  blUpdateFile_ = std::move(blUpdate);
}

// No device, a failed read and an empty read all give 0, so callers can't tell them apart.
uint32_t CFirmware::readSome(uint8_t* buf, uint32_t n) {
  if (!device_) return 0;
  auto r = device_->read(buf, n);
  return r.ok ? r.bytes : 0;
}

bool CFirmware::setReader(bool run) {
  if (!device_) return false;
  uint32_t v = run ? 1 : 0;
  return device_->control(tkv::kIoctlReaderControl, &v, 4, nullptr, 0).ok;
}

// A 0 means the event fired but the read brought nothing, which differs from nullopt: subCommand
// keeps trying after a 0 but gives up on nullopt. The event is used unchecked, so attach() must
// have supplied one.
std::optional<uint32_t> CFirmware::awaitRead(uint8_t* buf, uint32_t n, uint32_t timeoutMs) {
  if (readSwitch_ && !setReader(true)) return std::nullopt;  // the box is gone
  std::optional<uint32_t> got;
  if (event_->wait(timeoutMs)) got = readSome(buf, n);
  // Reached after a timeout too, so the reader never stays on between exchanges.
  if (readSwitch_) setReader(false);
  return got;
}

// Stops at the first empty read, or after 256 reads (128 KiB), so a box that keeps sending can't
// hold the caller here.
void CFirmware::flush() {
  uint8_t scrap[512];
  for (int i = 0; i < 256 && readSome(scrap, sizeof scrap) > 0; ++i) {
  }
}

bool CFirmware::writeAll(const uint8_t* data, uint32_t n, bool flushOnWake) {
  if (!device_) return false;
  auto r = device_->write(data, n);
  if (!r.ok) {
    // The wake request either drains the input or sets the event so that a waiting reader runs.
    // The write isn't repeated and still counts as failed.
    if (r.error == kWakeReaderError) {
      if (flushOnWake) flush();
      else if (event_) event_->set();
    }
    return false;
  }
  return r.bytes >= n;
}

void CFirmware::setEvent(bool give) {
  if (!device_ || !event_) return;
  uint32_t h = give ? event_->handle() : 0;
  // Taking the event back differs by driver: kind 1 gets a null buffer, the others a handle of 0.
  if (kind_ == 1) device_->control(tkv::kIoctlKind1SetDataEvent, give ? &h : nullptr, 4, nullptr, 0);
  else device_->control(tkv::kIoctlSetDataEvent, &h, 4, nullptr, 0);
}

// The query goes out once; the loop only repeats the wait, up to four times one second, and the
// first non-empty read ends it. info_ is cleared first, so a failed attempt leaves no older
// identity behind.
bool CFirmware::identify() {
  std::memset(&info_, 0, sizeof info_);
  if (!device_ || !event_) return false;
  if (!writeAll(kIdentQuery, sizeof kIdentQuery, false)) return false;
  bool ok = false;
  uint8_t a[100];
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint32_t got = awaitRead(a, sizeof a, kIdentTimeoutMs).value_or(0);
    ok = got > 0;
    if (!ok) continue;
    uint8_t* rec = raw(info_);
    if (a[0] == 0x16 && got >= 22) {
      // A loader's 22-byte answer.
      info_.reserved1 = le16(a + 4);
      uint64_t serial = 0;
      // Up to seven digits, ending early at the first non-digit: "123" followed by a space gives
      // 123.
      for (uint32_t i = 6; i < 13 && std::isdigit(a[i]); ++i) serial = serial * 10 + (a[i] - '0');
      info_.serialNumber = static_cast<uint32_t>(serial);
      for (uint32_t i = 13; i < 18 && a[i] != 0; ++i) rec[8 + i - 13] = a[i];
      info_.firmwareCode = le16(a + 18);
      info_.firmwareVersion = le16(a + 20);
      // The modulo keeps both parts to two digits, so the text always fits its nine bytes: high
      // byte 1 and low byte 5 give "01.05".
      std::snprintf(reinterpret_cast<char*>(rec + 13), 9, "%02u.%02u", static_cast<unsigned>(a[21] % 100),
                    static_cast<unsigned>(a[20] % 100));
    } else {
      // The firmware's 64-byte identification object without its first two bytes.
      const uint32_t n = std::min<uint32_t>(got, 64);
      if (n > 2) std::memcpy(rec, a + 2, n - 2);
    }
    break;
  }
  return ok;
}

bool CFirmware::loaderInformation(std::array<uint8_t, 48>* out) {
  bool ok = false;
  if (writeAll(kLoaderInfo, sizeof kLoaderInfo, true) && event_->wait(kIdentTimeoutMs)) {
    uint8_t a[100];
    const uint32_t got = readSome(a, sizeof a);
    // 54 bytes are the six leading ones plus the 48 of information copied below.
    if (got >= 54 && a[0] == 1 && a[4] == 0xFE && a[5] == 1) {
      std::memcpy(out->data(), a + 6, 48);
      ok = true;
    }
  }
  // Done on failure as well, so leftovers of this answer aren't taken for the next one.
  flush();
  return ok;
}

// The file's version is read even when identification fails, so fileVersion_ is set for result 0
// too.
int CFirmware::readVersions(uint32_t product, bool loaderFile) {
  int result = identify() ? 1 : 0;
  uint8_t* rec = raw(info_);
  if (product == kProductRelay2G && result == 1 && !loaderFile && info_.firmwareCode == 0x01F0) {
    std::array<uint8_t, 48> li{};
    if (loaderInformation(&li)) {
      // The offsets match the block loadToFlashSteps writes with 0x11: version text from 18, code
      // at 28 and 29.
      std::memset(rec + 13, 0, 9);
      for (size_t i = 18; i < 26 && li[i] != 0; ++i) rec[13 + i - 18] = li[i];
      info_.firmwareCode = le16(li.data() + 28);
      result = 2;
    } else {
      // The result stays 1, but the record is blanked, so the device version is built from a zero
      // code and empty text.
      std::memset(rec, 0, 48);
    }
  }
  std::optional<std::string> text;
  linklayer::readFirmwareFileVersion(loaderFile ? blUpdateFile_ : firmwareFile_, &text);
  const std::string running(reinterpret_cast<const char*>(rec + 13), strnlen(reinterpret_cast<const char*>(rec + 13), 9));
  deviceVersion_ = linklayer::CFWVersion(info_.firmwareCode >> 8, info_.firmwareCode, running);
  fileVersion_ = linklayer::CFWVersion(1, 0xFFFFFFFFu, text.value_or(""));
  return result;
}

// The length field counts the sub-command code plus the data: code 0x03 with data 01 goes out as
// 01 00 02 00 FE 03 01 02. In the answer it counts the status too, so a length of 3 means status
// at 5, data at 6 and 7, end byte at 8, nine bytes in all. Reads that don't fit this form are
// skipped, up to kMaxAnswerReads.
int CFirmware::subCommand(uint8_t sub, std::span<const uint8_t> data, std::vector<uint8_t>* answer) {
  const size_t n = data.size() + 1;
  std::vector<uint8_t> frame = {0x01, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xFE, sub};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(0x02);
  if (!writeAll(frame.data(), static_cast<uint32_t>(frame.size()), false)) return -1;
  std::vector<uint8_t> a(4200);
  for (int i = 0; i < kMaxAnswerReads; ++i) {
    const auto read = awaitRead(a.data(), static_cast<uint32_t>(a.size()), kSubCommandTimeoutMs);
    if (!read) return -1;
    const uint32_t got = *read;
    if (got < 7 || a[0] != 0x01 || a[4] != 0xFE) continue;
    const size_t len = le16(a.data() + 2);
    // A frame cut short or without its end byte is no answer.
    if (len == 0 || got < len + 6 || a[len + 5] != 0x02) continue;
    if (answer) answer->assign(a.begin() + 6, a.begin() + 5 + static_cast<long>(len));
    return a[5];
  }
  return -1;
}

// Status 1 means still busy. The pauses alone allow about 60 seconds; a transport failure (-1)
// ends the polling at once as false.
bool CFirmware::pollDone() {
  for (int i = 0; i < kMaxPolls; ++i) {
    const int st = subCommand(0x05, {});
    if (st != 1) return st == 0;
    plat::pause(100);
  }
  return false;
}

bool CFirmware::loadBlocks() {
  std::vector<ImageBlock> blocks;
  std::string error;
  // A block of 1399 bytes is still below the limit and may take one more record of up to 255
  // bytes, the most Intel HEX allows, so records aren't split.
  if (!readFirmwareBlocks(firmwareFile_, linklayer::hex::Policy::usbDownload(), 1400, 1399 + 255, &blocks,
                          &error)) {
    linklayer::trace("%s\n", error.c_str());
    return false;
  }
  for (const auto& b : blocks) {
    std::vector<uint8_t> data = {static_cast<uint8_t>(b.address >> 16), static_cast<uint8_t>(b.address >> 8),
                                 static_cast<uint8_t>(b.address)};
    data.insert(data.end(), b.bytes.begin(), b.bytes.end());
    // Only a missing answer stops the download here; the flash steps after it also refuse status
    // 0.
    if (subCommand(0x02, data) == -1) return false;
  }
  return true;
}

bool CFirmware::loadToRam() {
  if (!loadBlocks()) return false;
  // Sent without reading an answer, so true means the frame was written and the pause has passed,
  // not that the firmware was seen running.
  if (!writeAll(kStartRam, sizeof kStartRam, true)) return false;
  plat::pause(1500);
  return true;
}

// Strictly in order: each sub-command must be accepted with a status of at least 1 and then polled
// to completion before the next goes out.
bool CFirmware::loadToFlashSteps() {
  if (!loadBlocks()) return false;
  const uint8_t one = 0x01;
  if (subCommand(0x03, {&one, 1}) < 1 || !pollDone()) return false;
  if (subCommand(0x04, {}) < 1 || !pollDone()) return false;
  std::array<uint8_t, 48> id;
  id.fill(0xFF);
  id[0] = 0x31;
  id[1] = 0x05;
  constexpr char kName[] = "Relay KV 2G";
  std::memcpy(id.data() + 2, kName, sizeof kName);
  std::optional<std::string> text;
  linklayer::readFirmwareFileVersion(firmwareFile_, &text);
  // Nine characters plus the terminator fill bytes 18 to 27, just short of the code at 28. Without
  // a version in the file, an empty text is stored.
  const std::string version = text.value_or("").substr(0, 9);
  std::memcpy(id.data() + 18, version.c_str(), version.size() + 1);
  id[28] = 0x05;
  id[29] = 0x01;
  return subCommand(0x11, id) >= 1 && pollDone();
}

// The first byte is the whole record's length: seven header bytes, the data and the checksum, so
// 48 data bytes give 56. It is one byte wide, which is why 247 data bytes (255 in all) is the
// most. The checksum is the low byte of the sum of everything before it.
bool CFirmware::sendTesselRecord(const ImageBlock& block) {
  const size_t n = block.bytes.size();
  std::vector<uint8_t> r = {static_cast<uint8_t>(n + 8), 0x00, 0x03, static_cast<uint8_t>(n),
                            static_cast<uint8_t>(block.address >> 16), static_cast<uint8_t>(block.address >> 8),
                            static_cast<uint8_t>(block.address)};
  r.insert(r.end(), block.bytes.begin(), block.bytes.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  r.push_back(sum);
  if (!writeAll(r.data(), static_cast<uint32_t>(r.size()), false)) return false;
  // Both driver kinds signal the data event when the loader's answer is in
  // (the kind-1 driver's reads never wait either).
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint8_t a[20];
    // An answer is recognised by its length of 6 alone. Anything else, or a timeout, uses up one
    // of the three waits; the record isn't sent again.
    if (awaitRead(a, sizeof a, kRecordTimeoutMs).value_or(0) == 6) return true;
  }
  return false;
}

bool CFirmware::loadToRamTesselpKV() {
  std::vector<ImageBlock> records;
  std::string error;
  // A record carries at most 247 data bytes.
  if (!readFirmwareBlocks(firmwareFile_, linklayer::hex::Policy::usbDownload(), 40, 247, &records, &error)) {
    linklayer::trace("%s\n", error.c_str());
    return false;
  }
  for (const auto& r : records)
    if (!sendTesselRecord(r)) return false;
  if (kind_ == 1) setEvent(false);
  const bool sent = writeAll(kTesselStart, sizeof kTesselStart, true);
  if (sent) plat::pause(1000);
  // The event is given back even when the start frame failed, since later waits depend on it.
  if (kind_ == 1) setEvent(true);
  return sent;
}

// The event is registered before the block goes out, so the answer can't come in unannounced. If
// sending or waiting fails, *answer keeps its earlier content, so the result must be checked
// before it is read.
bool CFirmware::bootExchange(uint16_t blockClass, uint16_t service, std::span<const uint8_t> payload,
                             uint16_t flag, std::vector<uint8_t>* answer) {
  if (!device_ || !event_) return false;
  uint32_t h = event_->handle();
  device_->control(tkv::kIoctlBootSetEvent, &h, 4, nullptr, 0);
  auto block = bootBlock(blockClass, service, payload, h);
  uint8_t out[4];
  if (!device_->control(tkv::kIoctlBootSendBlock, block.data(), static_cast<uint32_t>(block.size()), out, 4).ok)
    return false;
  if (answer == nullptr) return true;  // sent without waiting
  if (!event_->wait(kBootTimeoutMs)) return false;
  answer->assign(tkv::kBootBlockSize, 0);
  auto r = device_->control(tkv::kIoctlBootFetchAnswer, &flag, 2, answer->data(),
                            static_cast<uint32_t>(answer->size()));
  answer->resize(r.ok ? r.bytes : 0);
  return r.ok;
}

bool CFirmware::bootloaderDownload() {
  auto text = linklayer::hex::loadFile(firmwareFile_);
  if (!text) return false;
  // Gaps between records stay 0xFF, and they are sent and counted in the CRC like data.
  std::vector<uint8_t> image(kBootImageSize, 0xFF);
  size_t length = 0;
  linklayer::hex::Reader reader(*text, linklayer::hex::Policy::usbDownload());
  linklayer::hex::Record rec;
  for (;;) {
    auto st = reader.next(&rec);
    if (st == linklayer::hex::Reader::Status::Error) {
      linklayer::trace("%s: %s\n", firmwareFile_.c_str(), reader.errorText().c_str());
      return false;
    }
    if (st == linklayer::hex::Reader::Status::End) break;
    if (rec.action != linklayer::hex::Action::Data || rec.data.empty()) continue;
    // The address is tested first, so the subtraction can't go below zero; adding address and size
    // could wrap instead.
    if (rec.address >= kBootImageSize || rec.data.size() > kBootImageSize - rec.address) {
      linklayer::trace("%s: line %zu: address 0x%X outside the bootloader image\n", firmwareFile_.c_str(),
                       rec.line, rec.address);
      return false;
    }
    std::copy(rec.data.begin(), rec.data.end(), image.begin() + rec.address);
    length = std::max<size_t>(length, rec.address + rec.data.size());
  }
  image.resize(length);

  std::vector<uint8_t> answer;
  constexpr uint8_t kOpen[] = {0x00, 0xFF, 0x00, 0x00, 0x01};
  constexpr uint8_t kStep2[] = {0x00, 0x09, 0x00, 0x00, 0x00, 0x03};
  constexpr uint8_t kStep3[] = {0x00, 0x07, 0x00, 0x00};
  constexpr uint8_t kFinish[] = {0x00, 0x03, 0x00, 0x00};
  if (!bootExchange(0, 0x37, kOpen, 0, &answer)) return false;
  // Only the opening step decides whether to go on; the results of these two are ignored.
  bootExchange(1, 0x37, kStep2, 1, &answer);
  bootExchange(0, 0x52, kStep3, 0, &answer);

  // Counts the blocks down towards the end: 20,000 bytes give sizes 8008, 8008 and 3984 with
  // counters 2, 1 and 0.
  uint16_t counter = static_cast<uint16_t>(length / kBootChunk);
  int repeats = 0;
  for (size_t offset = 0; offset < length;) {
    const size_t n = std::min(kBootChunk, length - offset);
    std::vector<uint8_t> payload = {0x00, 0x02, static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8)};
    payload.insert(payload.end(), image.begin() + static_cast<long>(offset),
                   image.begin() + static_cast<long>(offset + n));
    // At least 17 bytes are needed because the status is read from byte 16.
    if (!bootExchange(1, 0x0CE4, payload, 1, &answer) || answer.size() < 17 || answer[13] != 2) return false;
    const uint8_t st = answer[16];
    if (st == 1 || st == 3) {
      offset += n;
      --counter;
      repeats = 0;
    } else if ((st == 10 || st == 51) && ++repeats <= kMaxBlockRepeats) {
      continue;  // the same block again
    } else {
      return false;
    }
  }
  // Taken over the image trimmed to its highest written byte, exactly what was sent, and passed
  // high byte first, unlike the CRC inside bootBlock.
  const uint16_t crc = crc16(image);
  const uint8_t check[] = {0x00, 0x22, 0x00, 0x00, 0x00, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  if (!bootExchange(2, 0x37, check, 1, &answer)) return false;
  // Sent without waiting for an answer, and its result doesn't change the outcome.
  bootExchange(0, 0x16, kFinish, 0, nullptr);
  return true;
}

}  // namespace linkusb
