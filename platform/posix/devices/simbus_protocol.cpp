/*
 * Turns simulated-bus messages and device descriptors into bytes and back. A message is a type
 * byte, a 32-bit length with the low byte first, and the payload. Stream data goes into
 * Parser::feed in pieces of any size, and next() is then called until it returns nothing. A
 * descriptor payload is decoded separately, with its lengths and text checked before it is
 * accepted.
 */
#include <cstring>

#include "posix/devices/simbus_protocol.h"

namespace plat::dev::simbus {

namespace {

bool knownType(uint8_t t) { return t >= 0x01 && t <= 0x05; }

// Low byte first whatever the machine's own order: 0x1234 is stored as 34 12. get16 reverses it.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The 38 characters are two braces, 32 hex digits and four dashes, in groups of 8-4-4-4-12. Either
// letter case passes.
bool isGuidText(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    char c = s[i];
    bool dash = (i == 9 || i == 14 || i == 19 || i == 24);
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<uint8_t> encode(MsgType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<uint8_t>(type));
  uint32_t n = static_cast<uint32_t>(payload.size());
  // A payload of 300 bytes gives the length bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encodeDescriptor(const SimDescriptor& d) {
  std::vector<uint8_t> p;
  put16(p, kVersion);
  put16(p, d.vendorId);
  put16(p, d.productId);
  // A box that denies access sends an empty serial number, so the host cannot learn it from the
  // descriptor.
  size_t sn = d.hostDenied ? 0 : std::min(d.serial.size(), kMaxSerial);
  p.push_back(static_cast<uint8_t>(sn));
  p.insert(p.end(), d.serial.begin(), d.serial.begin() + static_cast<long>(sn));
  p.push_back(static_cast<uint8_t>(d.interfaceClass.size()));
  p.insert(p.end(), d.interfaceClass.begin(), d.interfaceClass.end());
  if (d.hostDenied) p.push_back(kFlagHostDenied);
  return encode(MsgType::Descriptor, p);
}

std::optional<SimDescriptor> decodeDescriptor(std::span<const uint8_t> p) {
  // The shortest descriptor has 8 bytes: three 16-bit fields and two zero length bytes.
  if (p.size() < 8 || get16(p.data()) != kVersion) return std::nullopt;
  SimDescriptor d;
  d.vendorId = get16(p.data() + 2);
  d.productId = get16(p.data() + 4);
  size_t at = 6;
  size_t sn = p[at++];
  // The extra 1 is the class length byte, which is read right after the serial number.
  if (sn > kMaxSerial || p.size() < at + sn + 1) return std::nullopt;
  for (size_t i = 0; i < sn; ++i) {
    uint8_t c = p[at + i];
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  d.serial.assign(reinterpret_cast<const char*>(p.data() + at), sn);
  at += sn;
  size_t cn = p[at++];
  // The payload must end exactly after the class text or one flags byte later; other lengths are
  // refused.
  if (p.size() != at + cn && p.size() != at + cn + 1) return std::nullopt;
  d.interfaceClass.assign(reinterpret_cast<const char*>(p.data() + at), cn);
  if (p.size() == at + cn + 1) {
    const uint8_t flags = p[at + cn];
    if (flags == 0 || (flags & ~kFlagHostDenied) != 0) return std::nullopt;  // sent only when set
    d.hostDenied = (flags & kFlagHostDenied) != 0;
  }
  if (cn != 0 && !isGuidText(d.interfaceClass)) return std::nullopt;
  return d;
}

void Parser::feed(const uint8_t* data, size_t n) {
  if (failed_ || n == 0) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

// An empty result means either that more bytes are needed or that the stream is broken; failed()
// tells which. After a failure the parser stays dead, as the next message boundary is unknown.
std::optional<Message> Parser::next() {
  if (failed_) return std::nullopt;
  size_t avail = buf_.size() - pos_;
  if (avail < kHeaderSize) return std::nullopt;
  const uint8_t* h = buf_.data() + pos_;
  uint32_t len = static_cast<uint32_t>(h[1]) | (static_cast<uint32_t>(h[2]) << 8) |
                 (static_cast<uint32_t>(h[3]) << 16) | (static_cast<uint32_t>(h[4]) << 24);
  // Checked as soon as the header is there, so an oversized length is refused before its payload
  // is collected.
  if (!knownType(h[0]) || len > kMaxPayload) {
    failed_ = true;
    buf_.clear();
    pos_ = 0;
    return std::nullopt;
  }
  if (avail < kHeaderSize + len) return std::nullopt;
  Message m;
  m.type = static_cast<MsgType>(h[0]);
  m.payload.assign(h + kHeaderSize, h + kHeaderSize + len);
  pos_ += kHeaderSize + len;
  // Used bytes are dropped when the buffer is used up or more than 65536 of them lie in front.
  // Erasing after each small message would move the rest every time.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  }
  return m;
}

}  // namespace plat::dev::simbus
