/*
 * Turns raw transfers and single K-line objects into log text, leaving the writing to the caller.
 * formatTransfer() cuts a run of bytes into objects by their leading length byte and follows an
 * object across reads through the caller's carry counter. formatWritten() and formatRead() look at
 * one object and return an empty list for what is not logged. An entry is either flagged for the
 * time prefix or has the count in its own text.
 */
#include "ObjectLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "quzar/Object.h"

namespace qzusb {

namespace {

constexpr unsigned kKLineMaxBytes = 80;
constexpr uint8_t kKLineTxBlockReq = 28;
constexpr uint8_t kKLineRxDataInd = 43;
constexpr unsigned kBigInterByteTime = 256;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Text beyond 159 characters is cut off, so longer output is built by appending short pieces.
  char text[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Bytes as " %02X", sixteen a line, each line indented; mark ends the last.
std::string hexLines(const uint8_t* data, size_t n, size_t indent, const char* mark = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) {
      if (i > 0) out += '\n';
      out.append(indent, ' ');
    }
    out += format(" %02X", data[i]);
  }
  if (n == 0) out.append(indent, ' ');
  out += mark;
  out += '\n';
  return out;
}

unsigned le16(const uint8_t* p) { return p[0] | p[1] << 8; }
unsigned long le32(const uint8_t* p) {
  // The top byte is widened before its shift, as 0x80 << 24 would not fit a signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24;
}

// K-line confirmations: what was confirmed, where its error code lies, and
// what a success adds.
enum class Extra { None, BaudRate, KeyBytes };
struct KLineConf {
  uint8_t object;
  const char* what;
  // Doubles as the length limit: an object that ends before this offset is not logged at all.
  uint8_t errorAt;
  Extra extra;
  bool ownCount;  // the line starts with "%010lu "
};
constexpr KLineConf kKLineConfs[] = {
    {3, "initialization", 4, Extra::None, true},
    {7, "set transfer speed", 8, Extra::None, true},
    {11, "get transfer speed", 8, Extra::BaudRate, true},
    {29, "tx block with inter byte space", 4, Extra::None, true},
    {31, "enable fast initialization", 4, Extra::None, true},
    {35, "5 baud init", 6, Extra::KeyBytes, true},
    {41, "reset timer", 4, Extra::None, true},
    {49, "set rx inter byte timeout", 4, Extra::None, false},
};

LogEntries kLineConf(const KLineConf& c, const uint8_t* o, unsigned long ms) {
  const size_t length = o[0];
  if (length <= c.errorAt) return {};
  const std::string count = c.ownCount ? format("%010lu ", ms) : std::string();
  const uint8_t error = o[c.errorAt];
  std::string text = error == 0 ? count + format("<<<< K-Line %s success\n", c.what)
                                : count + format("<<<< K-Line %s error - returned %u\n", c.what, error);
  if (error == 0 && c.extra == Extra::BaudRate && length >= 8)
    text += format("%010lu <<<< K-Line baudrate --> %lubps\n", ms, le32(o + 4));
  if (error == 0 && c.extra == Extra::KeyBytes && length >= 6)
    text += format("%010lu <<<< K-Line key bytes --> %02X %02X\n", ms, o[4], o[5]);
  // Stamped only when the text lacks its own count, so the time appears once.
  return {{!c.ownCount, text}};
}

// KLineRxDataInd: [8] receive error, [9] n, then n x (16-bit time, byte) from 10.
LogEntries kLineRxData(const uint8_t* o) {
  const size_t length = o[0];
  const unsigned n = length >= 10 ? o[9] : 0;
  std::vector<uint8_t> bytes;
  std::string times;
  int big = -1;
  // Stops at the object's end even if n claims more: with length 16 and n = 5 only two triples are
  // shown, while the heading still says 05.
  for (unsigned i = 0; i < n && 10 + 3 * i + 2 < length; ++i) {
    const unsigned t = le16(o + 10 + 3 * i);
    bytes.push_back(o[12 + 3 * i]);
    times += format(" %u", t);
    // The first byte's time is not judged, and only the first gap above 256 is reported, by its
    // zero-based index.
    if (i > 0 && t > kBigInterByteTime && big < 0) big = static_cast<int>(i);
  }
  std::string text = format("<< K-RX-Data [%02u]\n", n);
  if (!bytes.empty()) text += hexLines(bytes.data(), bytes.size(), 2);
  text += "<< K-RX-Times    " + times + "\n";
  if (big >= 0) text += format(" ********** BIG Interbyte-Time at position: %1u ******\n", static_cast<unsigned>(big));
  if (n > kKLineMaxBytes) text += format(" ********** Quantity is too high, max 80 is allowed: %1u ******\n", n);
  const unsigned expected = 3 * n + 10;
  // The length is expected rounded up to even: n = 3 needs 19 bytes, so 20 is right; n = 2 needs
  // exactly 16.
  if (length != ((expected + 1) & ~1u))
    text += format(" ********** Quantity*3+10 != Len: %1u <-> %1u ******\n", expected, static_cast<unsigned>(length));
  if (length > 8 && o[8] != 0) text += format("<< K-RX-Error: %02x *********************\n", o[8]);
  LogEntries out{{true, text}};
  out.push_back({true, format("<<<< QZRDOBJECT [%02u]\n", static_cast<unsigned>(length)) + hexLines(o, length, 4)});
  return out;
}

}  // namespace

std::string objectLabel(uint8_t group, uint8_t object) {
  // The identification answer's group has no name of its own.
  if (group == QZ_GID_HwSwInfo) return qz::objectName(group, object);
  const std::string_view groupText = qz::groupName(group);
  if (groupText == "UNKNOWN_GROUP") return std::string(groupText);
  return std::string(groupText) + " " + qz::objectName(group, object);
}

std::string formatTransfer(std::string_view direction, const uint8_t* data, size_t n, bool padOdd,
                           size_t* carry) {
  std::string out = format("%.*s Len %d\n", static_cast<int>(direction.size()), direction.data(), static_cast<int>(n));
  const size_t indent = direction.size();
  size_t at = 0;
  if (carry != nullptr && *carry > 0) {
    // Finishes an object begun in an earlier read. If 12 of 20 bytes came before, carry is 8; a
    // read of 5 shows them with " >> <<" and leaves 3.
    at = std::min(*carry, n);
    *carry -= at;
    out += hexLines(data, at, indent, *carry > 0 ? " >> <<" : " >>");
  }
  while (at < n) {
    const uint8_t length = data[at];
    // A length of 2 or less starts no object: the rest is shown as it is.
    const size_t counted = length <= 2 ? n - at : length + (padOdd ? length & 1u : 0u);
    const size_t here = std::min(counted, n - at);
    // The label needs the group and object bytes in this same buffer; an object cut before them is
    // dumped without one.
    if (length > 3 && at + 2 < n) out += std::string(indent, ' ') + " " + objectLabel(data[at + 1], data[at + 2]) + "\n";
    const bool goesOn = here < counted;
    out += hexLines(data + at, here, indent, goesOn ? " <<" : "");
    if (goesOn && carry != nullptr) *carry = counted - here;
    at += here;
  }
  return out;
}

LogEntries formatWritten(const uint8_t* object, uint64_t ms) {
  const size_t length = object[0];
  if (length < 3 || object[1] != QZ_GID_KLine || object[2] != kKLineTxBlockReq) return {};
  const unsigned n = length >= 5 ? object[4] : 0;
  std::string text = format("%011llu >>>>K-TX-Data [%3u]", static_cast<unsigned long long>(ms), n);
  // Prints the last byte of each triple, from offset 7, and skips the two before it; the second
  // condition keeps the reads inside the object.
  for (unsigned i = 0; i < n && 5 + 3 * i + 2 < length; ++i) text += format(" %02X", object[7 + 3 * i]);
  text += '\n';
  if (n > kKLineMaxBytes)
    text += format(" >>> ********** Quantity is too high, max 80 is allowed: %1u ****** <<<\n", n);
  // Unlike the receive check, no rounding to even: n = 2 must give exactly 11.
  if (length != 3 * n + 5)
    text += format(" >>> ********** Quantity*3+5 != Len: %1u <-> %1u ****** <<<\n", 3 * n + 5,
                   static_cast<unsigned>(length));
  return {{false, text}};
}

LogEntries formatRead(uint16_t result, const uint8_t* object, uint32_t ms) {
  // A failed read is logged from its code alone; object is not looked at and may be null here.
  if (result != QZ_OK) {
    const char* name = qz::resultName(result);
    return {{true, name ? format("<<<< QZRDOBJECT - return %s\n", name)
                        : format("<<<< QZRDOBJECT - return ERROR UNKNOWN VALUE 0x%04X\n", result)}};
  }
  if (object == nullptr || object[0] < 3 || object[1] != QZ_GID_KLine) return {};
  if (object[2] == kKLineRxDataInd) return kLineRxData(object);
  for (const auto& c : kKLineConfs)
    if (c.object == object[2]) return kLineConf(c, object, ms);
  return {};
}

const char* signalLine(Signal who) {
  // Without a default label the compiler can warn when a new Signal has no case; the empty string
  // covers values outside the enumeration.
  switch (who) {
    case Signal::RxFullRing: return "<<<< SetEvent() - RXTH.1\n";
    case Signal::RxStored: return "<<<< SetEvent() - RXTH.2\n";
    case Signal::Answer: return "<<<< SetEvent() - WOTH\n";
    case Signal::MoreData: return "<<<< SetEvent() - MORE DATA AVAILABLE\n";
  }
  return "";
}

}  // namespace qzusb
