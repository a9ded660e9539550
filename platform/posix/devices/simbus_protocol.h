// Message protocol of the simulated USB bus (one Unix stream socket per
// attached device; the box side listens, the host side connects).
//
// Every message: type (1 byte), payload length (4 bytes little endian),
// payload. At most kMaxPayload bytes; anything larger or of an unknown type
// ends the connection.
//
//   0x01 DESCRIPTOR   box -> host, first message of every connection:
//                     version u16 (1), vendor u16, product u16,
//                     serial length u8 + serial (ASCII, <= 126),
//                     class length u8 + class text ("{GUID}", 38, or 0)
//   0x02 CLAIM        host -> box, empty: the host opens the device
//   0x03 CLAIM_RESULT box -> host, 1 byte: 0 granted, 1 busy
//   0x04 BULK_OUT     host -> box: one bulk-out transfer (may be empty)
//   0x05 BULK_IN      box -> host: one bulk-in transfer (may be empty)
//
// Closing the socket is unplugging; a new device (also the same box coming
// back with another product id) is a new socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/devices.h"

namespace plat::dev::simbus {

enum class MsgType : uint8_t {
  Descriptor = 0x01,
  Claim = 0x02,
  ClaimResult = 0x03,
  BulkOut = 0x04,
  BulkIn = 0x05,
};

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPayload = 0x100000;  // 1 MiB
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kMaxSerial = 126;
// Optional last descriptor byte: flags.
inline constexpr uint8_t kFlagHostDenied = 0x01;
// CLAIM_RESULT values.
inline constexpr uint8_t kClaimGranted = 0;
inline constexpr uint8_t kClaimBusy = 1;
inline constexpr uint8_t kClaimDenied = 2;

struct Message {
  MsgType type = MsgType::BulkIn;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(MsgType type, std::span<const uint8_t> payload);
std::vector<uint8_t> encodeDescriptor(const SimDescriptor& d);
// nullopt when the payload is malformed (short, long, bad lengths, a class
// text that is not a GUID, a non-printable serial, another version).
std::optional<SimDescriptor> decodeDescriptor(std::span<const uint8_t> payload);
bool isGuidText(std::string_view s);

// Incremental parser; not thread-safe. After an error it stays failed.
class Parser {
 public:
  void feed(const uint8_t* data, size_t n);
  // Next whole message, or nullopt when more bytes are needed or failed().
  std::optional<Message> next();
  bool failed() const { return failed_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace plat::dev::simbus
