// Virtual port message encoding and parsing (see vport.h).
#include "posix/serial/vport.h"

#include <algorithm>
#include <cstdio>

namespace plat::serial::vport {

namespace {

// Turns port operations into length-prefixed messages and cuts a byte stream back into them. The
// encoders append to the caller's buffer and leave checking values to the receiving side. There
// Decoder::feed() gathers a header, tests it against the rule table, collects the payload and
// passes it to finish(), which checks the values and adds the message to the output. A partial
// message stays in the decoder between calls, and the first error stops it for good.
void header(Type type, size_t n, std::vector<uint8_t>* out) {
  out->push_back(type);
  // Low byte first: a length of 4096 (0x1000) goes out as 00 10.
  out->push_back(static_cast<uint8_t>(n & 0xFF));
  out->push_back(static_cast<uint8_t>(n >> 8));
}

struct TypeRule {
  Type type;
  const char* name;
  size_t minLen;
  size_t maxLen;
  bool fromPc;
  bool fromBox;
};

// finish() indexes the payload without testing its size and relies on these minimum lengths.
// Lowering the 7 of SETTINGS would let it read past the end.
constexpr TypeRule kRules[] = {
    {kData, "DATA", 1, kMaxData, true, true},
    {kLines, "LINES", 1, 1, true, false},
    {kSettings, "SETTINGS", 7, 7, true, false},
    {kBreak, "BREAK", 1, 1, true, false},
    {kModem, "MODEM", 1, 1, false, true},
};

const TypeRule* ruleFor(uint8_t type) {
  for (const TypeRule& r : kRules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

std::string format(const char* fmt, unsigned a, unsigned b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace

void encodeData(const uint8_t* data, size_t n, std::vector<uint8_t>* out) {
  header(kData, n, out);
  out->insert(out->end(), data, data + n);
}

void encodeLines(bool dtr, bool rts, std::vector<uint8_t>* out) {
  header(kLines, 1, out);
  out->push_back(static_cast<uint8_t>((dtr ? 1 : 0) | (rts ? 2 : 0)));
}

void encodeSettings(const LineSettings& line, std::vector<uint8_t>* out) {
  header(kSettings, 7, out);
  // Low byte first: 115200 (0x1C200) becomes 00 C2 01 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(line.baud >> (8 * i)));
  out->push_back(line.dataBits);
  out->push_back(static_cast<uint8_t>(line.parity));
  out->push_back(static_cast<uint8_t>(line.stopBits));
}

void encodeBreak(bool on, std::vector<uint8_t>* out) {
  header(kBreak, 1, out);
  out->push_back(on ? 1 : 0);
}

void encodeModem(const ModemStatus& s, std::vector<uint8_t>* out) {
  header(kModem, 1, out);
  // finish() reads the same bits back. CTS, DSR and CD on with RING off give 1 + 2 + 8 = 0x0B.
  out->push_back(static_cast<uint8_t>((s.cts ? 1 : 0) | (s.dsr ? 2 : 0) | (s.ring ? 4 : 0) |
                                      (s.cd ? 8 : 0)));
}

bool Decoder::feed(const uint8_t* data, size_t n, std::vector<Message>* out) {
  if (failed()) return false;
  size_t pos = 0;
  while (pos < n) {
    // Input may be split anywhere. Feeding 05 01 and then 00 0B yields nothing from the first call
    // and one MODEM message from the second.
    if (headerGot_ < kHeaderSize) {
      header_[headerGot_++] = data[pos++];
      if (headerGot_ < kHeaderSize) continue;
      const TypeRule* rule = ruleFor(header_[0]);
      payloadLen_ = header_[1] | (static_cast<size_t>(header_[2]) << 8);
      // A known type is still refused when it comes from the wrong side, such as LINES sent by the
      // box.
      if (rule == nullptr || !(fromPc_ ? rule->fromPc : rule->fromBox)) {
        error_ = format("virtual port: unexpected message type 0x%02X", header_[0]);
        return false;
      }
      if (payloadLen_ < rule->minLen || payloadLen_ > rule->maxLen) {
        error_ = std::string("virtual port: bad length of ") + rule->name +
                 format(" message: %u", static_cast<unsigned>(payloadLen_));
        return false;
      }
      // The length has passed its rule by now, so at most kMaxData bytes are reserved.
      payload_.clear();
      payload_.reserve(payloadLen_);
    }
    // When the input ends right after the header, take is 0 and the message stays open, since each
    // rule asks for at least one payload byte.
    size_t take = std::min(payloadLen_ - payload_.size(), n - pos);
    payload_.insert(payload_.end(), data + pos, data + pos + take);
    pos += take;
    if (payload_.size() == payloadLen_) {
      if (!finish(out)) return false;
      headerGot_ = 0;
    }
  }
  return true;
}

// Checks the payload of a complete message and appends it to *out.
bool Decoder::finish(std::vector<Message>* out) {
  Message m;
  m.type = static_cast<Type>(header_[0]);
  const std::vector<uint8_t>& p = payload_;
  // No default case is needed: feed() has already refused types without a rule.
  switch (m.type) {
    case kData:
      m.data = p;
      break;
    case kLines:
      // Any bit above the lowest two is refused: 0x05 leaves 0x04 after the mask.
      if (p[0] & ~3u) {
        error_ = format("virtual port: bad LINES value 0x%02X", p[0]);
        return false;
      }
      m.dtr = (p[0] & 1) != 0;
      m.rts = (p[0] & 2) != 0;
      break;
    case kSettings: {
      // The top byte is cast before the shift because 0x80 or more shifted by 24 does not fit in a
      // signed int.
      m.line.baud = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      m.line.dataBits = p[4];
      // Parity and stop bits are range-checked here, before the casts below turn them into enum
      // values.
      if (m.line.baud == 0 || p[4] < 5 || p[4] > 8 || p[5] > 4 || p[6] > 2) {
        error_ = format("virtual port: bad SETTINGS (baud %u, data bits %u)", m.line.baud, p[4]);
        return false;
      }
      m.line.parity = static_cast<Parity>(p[5]);
      m.line.stopBits = static_cast<StopBits>(p[6]);
      break;
    }
    case kBreak:
      if (p[0] > 1) {
        error_ = format("virtual port: bad BREAK value 0x%02X", p[0]);
        return false;
      }
      m.breakOn = p[0] == 1;
      break;
    case kModem:
      if (p[0] & ~0xFu) {
        error_ = format("virtual port: bad MODEM value 0x%02X", p[0]);
        return false;
      }
      m.modem = ModemStatus{(p[0] & 1) != 0, (p[0] & 2) != 0, (p[0] & 4) != 0, (p[0] & 8) != 0};
      break;
  }
  out->push_back(std::move(m));
  return true;
}

}  // namespace plat::serial::vport
