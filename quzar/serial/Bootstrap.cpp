/*
 * Brings the box from reset to started firmware over the serial port, in three stages that share
 * one Download object. Outgoing bytes collect in its chunk buffer and reach the port through
 * flush(), which answer() calls before it waits, so no answer is awaited for bytes still held
 * back. Each stage returns an empty string for success or the fault's text, and the next stage
 * starts only while that text is empty.
 */
#include "Bootstrap.h"

#include <cstdio>
#include <optional>

#include "link/IntelHex.h"
#include "platform/time.h"

namespace quzarserial {
namespace {

namespace hex = linklayer::hex;

constexpr size_t kMaxText = 80;
constexpr size_t kChunk = 64;
constexpr uint32_t kAnswerMs = 100;
constexpr uint32_t kDrainMs = 1000;
constexpr size_t kFirstAnswerAt = 32;
constexpr uint32_t kIdentifyMs = 400;

// Bootstrap and shell bytes.
constexpr uint8_t kIdentify = 0x00;
constexpr uint8_t kIdLowNibble = 0x05;
constexpr uint8_t kFirstRunning = 0x01;
constexpr uint8_t kFirstComplete = 0x02;
constexpr uint8_t kSecondReceived = 0x03;
constexpr uint8_t kExtendedRunning = 0x04;
constexpr uint8_t kShellReady = 0xC2;
constexpr uint8_t kShellRecords = 0xC0;
constexpr uint8_t kShellStart = 0xC1;
constexpr uint8_t kShellDone = 0x10;
constexpr uint8_t kShellBadType = 0x11;
constexpr uint8_t kShellBadChecksum = 0x12;
constexpr uint8_t kShellProtection = 0x13;

std::string hexByte(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b & 0xFF);
  return buf;
}

// One download: the chunk buffer and the answer reader over the port.
class Download {
 public:
  Download(ComPort& port) : port_(port) {}

  // A full chunk goes out at once, so fill_ is below kChunk again on return and the next store
  // into chunk_ stays in range.
  void put(uint8_t b) {
    chunk_[fill_++] = b;
    if (fill_ == kChunk) flush();
  }
  void put(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) put(b);
  }
  // Writes what the chunk holds (nothing when empty).
  void flush() {
    if (fill_ > 0) port_.write(chunk_, fill_);
    fill_ = 0;
  }
  void send(uint8_t b) {
    put(b);
    flush();
  }
  // The box's one-byte answer, awaited once the line has carried what went
  // before it; -1 when none came.
  int answer() {
    // The 100 ms start only after waitSent() returns, so time spent transmitting is not taken from
    // the box's time to answer.
    flush();
    port_.waitSent(kDrainMs);
    const uint64_t until = plat::tickUs() + uint64_t{kAnswerMs} * 1000;
    for (;;) {
      const int b = port_.readByteNow();
      // The port is read before the clock is checked, so a byte that is already there counts even
      // past the deadline. The int result keeps a received 0x00 apart from -1.
      if (b >= 0 || plat::tickUs() >= until) return b;
      plat::sleepUnscaled(1);
    }
  }

  std::string bsl(const std::string& path);
  std::string bsl2(const std::string& path);
  std::string hload(const std::string& path);

 private:
  ComPort& port_;
  uint8_t chunk_[kChunk] = {};
  size_t fill_ = 0;
};

std::optional<std::string> load(const std::string& path) { return hex::loadFile(path); }

std::string Download::bsl(const std::string& path) {
  const auto text = load(path);
  if (!text) return fitText("BSL: unable to open file '", path, "'");
  hex::Reader reader(*text, hex::Policy::serialFirstStage());
  hex::Record rec;
  std::string fault;
  size_t count = 0;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) return fitText("BSL: format error in file '", path, "'");
    if (status == hex::Reader::Status::End || rec.action == hex::Action::EndOfFile) break;
    if (rec.action != hex::Action::Data) continue;
    for (uint8_t b : rec.data) {
      put(b);
      // count runs across records: with records of 20 bytes, the 12th byte of the second one is
      // number 32. A file with fewer data bytes never reaches this first wait.
      if (++count != kFirstAnswerAt) continue;
      // The 32nd byte goes out before its answer is awaited, also in the
      // middle of a record.
      const int a = answer();
      if (a < 0) {
        fault = "BSL: no response";
      } else if (a != kFirstRunning) {
        fault = "BSL: unexpected response '" + hexByte(a) + "'";
      }
      // Only the byte loop ends here. The following records still go out, since count has reached
      // 32 and no second wait occurs, and the fault is returned after the file's end.
      if (!fault.empty()) break;  // the rest of this record is not sent
    }
    flush();
  }
  flush();
  if (!fault.empty()) return fault;
  const int a = answer();
  if (a < 0) return "BSL: 2nd loader no response";
  if (a != kFirstComplete) return "BSL: 2nd loader unexpected response '" + hexByte(a) + "'";
  return {};
}

std::string Download::bsl2(const std::string& path) {
  const auto text = load(path);
  if (!text) return fitText("BSL2: unable to open file '", path, "'");
  hex::Reader reader(*text, hex::Policy::serialSecondStage());
  hex::Record rec;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) {
      // Records before the faulty one may still sit in the chunk; they go out before the fault is
      // returned.
      flush();
      switch (reader.error()) {
        case hex::Error::NonZeroBase:
          return fitText("BSL2: illegal code segment '", path, "'");
        case hex::Error::RefusedType:
          return fitText("BSL2: illegal record type '" + hexByte(reader.errorType()) + "' in '", path, "'");
        default:
          return fitText("BSL2: format error in file '", path, "'");
      }
    }
    if (status == hex::Reader::Status::End) break;
    if (rec.action == hex::Action::Data) {
      // An offset of 0x1234 with 16 data bytes goes out as 00 12 34 10, then the data.
      put({0x00, static_cast<uint8_t>(rec.offset >> 8), static_cast<uint8_t>(rec.offset & 0xFF),
           static_cast<uint8_t>(rec.data.size())});
      for (uint8_t b : rec.data) put(b);
    } else if (rec.action == hex::Action::EndOfFile) {
      flush();
      put(0x01);
    }
    // Address records carrying 0 send nothing.
  }
  flush();
  int a = answer();
  if (a < 0) return "BSL2: no response from extended loader";
  if (a != kSecondReceived) return "BSL2: unexpected response '" + hexByte(a) + "' from extended loader";
  put({0xFA, 0x40});
  a = answer();
  if (a < 0) return "BSL2 start: no response ";
  if (a != kExtendedRunning) return "BSL2 start: unexpected response '" + hexByte(a) + "' ";
  return {};
}

std::string Download::hload(const std::string& path) {
  // The shell has to answer before the file is loaded, so a missing file is reported only once the
  // box has responded.
  send(kShellReady);
  int a = answer();
  if (a < 0) return "HLOAD: no response from the target hardware";
  if (a != kShellDone) return "HLOAD: unexpected response '" + hexByte(a) + "'";

  const auto text = load(path);
  if (!text) return fitText("HLOAD: unable to open file '", path, "'");
  send(kShellRecords);
  hex::Reader reader(*text, hex::Policy::quzarShell());
  hex::Record rec;
  std::string fault;
  for (;;) {
    const auto status = reader.next(&rec);
    if (status == hex::Reader::Status::Error) {
      flush();
      return fitText("HLOAD: format error in file '", path, "'");
    }
    if (status == hex::Reader::Status::End) break;
    switch (rec.action) {
      case hex::Action::Data: {
        const uint8_t n = static_cast<uint8_t>(rec.data.size());
        const uint8_t hi = static_cast<uint8_t>(rec.offset >> 8), lo = static_cast<uint8_t>(rec.offset & 0xFF);
        // sum covers length, offset and data; the type byte is 0 and adds nothing. Length 2,
        // offset 0x0100 and data 10 20 add up to 0x33, so the check byte is 0xCD and the whole
        // record sums to 0 modulo 256.
        uint8_t sum = static_cast<uint8_t>(n + hi + lo);
        put({0x00, hi, lo, n});
        for (uint8_t b : rec.data) {
          put(b);
          sum = static_cast<uint8_t>(sum + b);
        }
        put(static_cast<uint8_t>(0u - sum));  // the file's own check byte
        break;
      }
      case hex::Action::EndOfFile:
        flush();
        put({0x01, 0xFF});
        break;
      case hex::Action::SegmentBase:
      case hex::Action::LinearBase: {
        // The file holds the value most significant byte first.
        const uint8_t first = rec.data[0], second = rec.data[1];
        // The check byte covers just the type and the value, as no length is sent. Type 04 with 08
        // 00 in the file goes out as 04 00 08 F4.
        put({rec.type, second, first, static_cast<uint8_t>(0u - (rec.type + first + second))});
        break;
      }
      default:
        // The first illegal type is the one kept, and it is returned without waiting for the
        // shell's answer.
        if (fault.empty()) fault = "HLOAD: illegal record type '" + hexByte(rec.type) + "'";
        break;  // the rest of the file is still sent
    }
  }
  flush();
  if (!fault.empty()) return fault;

  a = answer();
  switch (a) {
    case -1: return "HLOAD: no response from command shell";
    case kShellDone: break;
    case kShellBadType: return "HLOAD: data corrupt - invalid record type";
    case kShellBadChecksum: return "HLOAD: data corrupt - checksum error";
    case kShellProtection: return "HLOAD: Memory protection fault";
    default: return "HLOAD: unexpected response '" + hexByte(a) + "' from command shell";
  }
  send(kShellStart);
  a = answer();
  if (a < 0) return "HLOAD start: no response from command shell";
  if (a != kShellDone) return "HLOAD start: unexpected response '" + hexByte(a) + "' from command shell";
  return {};
}

}  // namespace

std::string fitText(const std::string& prefix, const std::string& path, const std::string& suffix) {
  // The sum is compared before anything is subtracted, so the unsigned difference cannot wrap.
  // With 27 characters around it a path gets 53: one of 60 becomes "..." and its last 50. When
  // prefix and suffix leave too little, room is 3, a longer path shrinks to the dots, and the
  // final cut to 80 trims the rest.
  const size_t room = kMaxText > prefix.size() + suffix.size() + 3 ? kMaxText - prefix.size() - suffix.size() : 3;
  if (path.size() <= room) return fitText(prefix + path + suffix);
  return fitText(prefix + "..." + path.substr(path.size() - (room - 3)) + suffix);
}

std::string fitText(const std::string& text) { return text.size() <= kMaxText ? text : text.substr(0, kMaxText); }

std::string bootstrapDownload(ComPort& port, const std::string& folder, const std::string& firmwareFile) {
  port.setRts(false);
  port.setDtr(false);
  port.setDtr(true);
  port.setRts(true);
  plat::pause(50);
  port.setDtr(false);
  plat::pause(1000);
  // Whatever arrived during the reset is dropped, or it could be taken for the identification
  // byte.
  port.clearInput();

  // The identification byte is awaited for the 400 ms the loader has to
  // answer (a time-out: it ends as soon as the byte is there).
  port.writeByte(kIdentify);
  int id = -1;
  const uint64_t until = plat::tickUs() + uint64_t{kIdentifyMs} * 1000;
  while ((id = port.readByteNow()) < 0 && plat::tickUs() < until) plat::sleepUnscaled(1);
  if (id < 0) return "BSL: no response from the target hardware";
  // Only the low four bits decide: 0xC5 passes, 0xC4 is refused.
  if ((id & 0x0F) != kIdLowNibble) return "BSL: wrong microcontroller ID: " + hexByte(id);

  Download d(port);
  // A successful stage ends in answer(), which has flushed, so the next stage starts with an empty
  // chunk.
  std::string text = d.bsl(folder + kFirstLoaderFile);
  if (text.empty()) text = d.bsl2(folder + kSecondLoaderFile);
  if (text.empty()) text = d.hload(folder + firmwareFile);
  return text;
}

}  // namespace quzarserial
