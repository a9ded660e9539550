// Virtual port protocol: the messages between a PC's Port and the box end of
// a simulated serial line, over a Unix stream socket.
//
// Every message, in both directions:
//
//   offset 0  1 byte   type
//   offset 1  2 bytes  payload length n, little endian
//   offset 3  n bytes  payload
//
//   type  name       dir        payload
//   0x01  DATA       both       1..4096 bytes of line data
//   0x02  LINES      PC -> box  1 byte: bit 0 DTR, bit 1 RTS (other bits 0)
//   0x03  SETTINGS   PC -> box  7 bytes: baud (u32 LE, > 0), data bits (5..8),
//                               parity (0 none, 1 odd, 2 even, 3 mark,
//                               4 space), stop bits (0 one, 1 one and a half,
//                               2 two)
//   0x04  BREAK      PC -> box  1 byte: 0 off, 1 on
//   0x05  MODEM      box -> PC  1 byte: bit 0 CTS, bit 1 DSR, bit 2 RING,
//                               bit 3 CD (other bits 0)
//
// The box end sends MODEM first on every connection (CTS, DSR and CD on
// unless it was told otherwise), so a PC knows the lines from the start.
// Purging is local to each end; no message carries it. A message of an
// unknown type, a length outside the table, or a payload value outside its
// range is a protocol error: the receiver closes the connection and reports
// why. Exclusive use: a Port takes an flock on "<socket>.lock" beside the
// socket's real path before connecting; the box end also closes a second
// connection while one is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace plat::serial::vport {

enum Type : uint8_t { kData = 0x01, kLines = 0x02, kSettings = 0x03, kBreak = 0x04, kModem = 0x05 };

inline constexpr size_t kHeaderSize = 3;
inline constexpr size_t kMaxData = 4096;

struct Message {
  Type type = kData;
  std::vector<uint8_t> data;  // kData
  bool dtr = false, rts = false;  // kLines
  LineSettings line;              // kSettings
  bool breakOn = false;           // kBreak
  ModemStatus modem;              // kModem
};

// Encoders append one message to *out. encodeData takes 1..kMaxData bytes.
void encodeData(const uint8_t* data, size_t n, std::vector<uint8_t>* out);
void encodeLines(bool dtr, bool rts, std::vector<uint8_t>* out);
void encodeSettings(const LineSettings& line, std::vector<uint8_t>* out);
void encodeBreak(bool on, std::vector<uint8_t>* out);
void encodeModem(const ModemStatus& s, std::vector<uint8_t>* out);

// Incremental parser of a byte stream. feed() appends every complete message
// to *out and keeps a partial one for the next call. On the first bad message
// it returns false, error() says why, and every later feed() fails too.
// `fromPc` selects which types are allowed (the PC sends DATA, LINES,
// SETTINGS, BREAK; the box sends DATA, MODEM).
class Decoder {
 public:
  explicit Decoder(bool fromPc) : fromPc_(fromPc) {}
  bool feed(const uint8_t* data, size_t n, std::vector<Message>* out);
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  bool finish(std::vector<Message>* out);
  bool fromPc_;
  uint8_t header_[kHeaderSize] = {};
  size_t headerGot_ = 0;
  size_t payloadLen_ = 0;
  std::vector<uint8_t> payload_;
  std::string error_;
};

}  // namespace plat::serial::vport
