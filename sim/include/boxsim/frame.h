// The command frame as the box sees it: 01, handle, N (u16 little endian),
// code, N payload bytes, 02. FrameReceiver cuts frames out of a byte stream
// that arrives in any chunking; the encoders build the box's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace boxsim {

inline constexpr uint8_t kFrameStart = 0x01;
inline constexpr uint8_t kFrameEnd = 0x02;
inline constexpr size_t kFrameOverhead = 6;
// Largest payload the box accepts from the PC. The biggest command the PC
// builds (a SET_CONFIG of 516 pairs, or a transmit frame of a 4128-byte
// message with its header) stays below it; a candidate frame announcing more
// is garbage and costs one byte of resynchronisation.
inline constexpr size_t kMaxCommandPayload = 4200;

struct Frame {
  uint8_t handle = 0;
  uint8_t code = 0;
  std::vector<uint8_t> payload;
};

// Incremental receiver. Not thread-safe: one owner feeds it and takes frames.
// Garbage before a start byte, and candidates whose end byte is not 0x02 or
// whose length is above kMaxCommandPayload, are skipped one byte at a time.
class FrameReceiver {
 public:
  void feed(const uint8_t* data, size_t n);
  // Next whole frame, or nullopt when more bytes are needed.
  std::optional<Frame> next();
  // Bytes that wait for the rest of a frame.
  size_t pending() const { return buf_.size(); }
  // Gives up a stalled candidate: drops its first byte and rescans. A
  // transport calls this when no byte arrived for a while, so a stray 0x01
  // announcing a long payload cannot hold back the frames behind it.
  void dropStalled();
  uint64_t skippedBytes() const { return skipped_; }

 private:
  std::deque<uint8_t> buf_;
  uint64_t skipped_ = 0;
};

std::vector<uint8_t> encodeFrame(uint8_t handle, uint8_t code, std::span<const uint8_t> payload);

// A received (or echoed) bus message as the box reports it in a frame of
// type 0x05: status byte, first and second time stamp (units of 100 us),
// message bytes. The full form (N >= 10) is always used.
struct VehicleMessage {
  uint8_t status = 0;  // 0xFF: receive overflow; (status & 7) == 1: echo
  uint32_t timestamp = 0;
  uint32_t secondTimestamp = 0;
  std::vector<uint8_t> data;
};

inline constexpr uint8_t kVehicleMessageType = 0x05;
std::vector<uint8_t> encodeVehicleMessage(uint8_t handle, const VehicleMessage& msg);

}  // namespace boxsim
