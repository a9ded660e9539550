/*
 * Splits a byte stream into frames and builds frames for sending. A frame is a start byte, handle,
 * 16-bit length with the low byte first, code, payload and end byte. feed only stores bytes; next
 * takes out one frame per call, so it is called until it returns nothing.
 */
#include "boxsim/frame.h"

namespace boxsim {

void FrameReceiver::feed(const uint8_t* data, size_t n) {
  if (data && n) buf_.insert(buf_.end(), data, data + n);
}

std::optional<Frame> FrameReceiver::next() {
  for (;;) {
    while (!buf_.empty() && buf_.front() != kFrameStart) {
      buf_.pop_front();
      ++skipped_;
    }
    if (buf_.size() < 5) return std::nullopt;
    // Bytes 0x2C 0x01 give 300, which puts the end byte at index 305.
    const size_t n = buf_[2] | (size_t{buf_[3]} << 8);
    if (n > kMaxCommandPayload) {
      buf_.pop_front();
      ++skipped_;
      continue;
    }
    if (buf_.size() < n + kFrameOverhead) return std::nullopt;
    if (buf_[n + 5] != kFrameEnd) {
      // Only the false start byte goes, because a real frame may begin inside the bytes it seemed
      // to cover.
      buf_.pop_front();
      ++skipped_;
      continue;
    }
    Frame f;
    f.handle = buf_[1];
    f.code = buf_[4];
    f.payload.assign(buf_.begin() + 5, buf_.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n + kFrameOverhead));
    return f;
  }
}

// Helps when a false start byte with a believable length makes next wait for bytes that do not
// come. Call next again afterwards to search the rest.
void FrameReceiver::dropStalled() {
  if (buf_.empty()) return;
  buf_.pop_front();
  ++skipped_;
}

std::vector<uint8_t> encodeFrame(uint8_t handle, uint8_t code, std::span<const uint8_t> payload) {
  // The length field is 16 bits; the box never builds a longer answer.
  const size_t n = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
  std::vector<uint8_t> out;
  out.reserve(n + kFrameOverhead);
  out.push_back(kFrameStart);
  out.push_back(handle);
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(code);
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(kFrameEnd);
  return out;
}

namespace {
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> encodeVehicleMessage(uint8_t handle, const VehicleMessage& msg) {
  std::vector<uint8_t> payload;
  // 9 is the status byte plus two timestamps of 4 bytes each.
  payload.reserve(9 + msg.data.size());
  payload.push_back(msg.status);
  putU32(payload, msg.timestamp);
  putU32(payload, msg.secondTimestamp);
  payload.insert(payload.end(), msg.data.begin(), msg.data.end());
  return encodeFrame(handle, kVehicleMessageType, payload);
}

}  // namespace boxsim
