// The command frame between the J2534 library and the box firmware, both
// directions, multi-byte fields little endian:
//   0x01 | handle | N (u16) | code | N payload bytes | 0x02
// Handle 0 addresses the device; any other handle is a channel's hardware
// handle. An answer carries the code of its command as its type.
#pragma once

#include <cstdint>
#include <vector>

namespace frame {

inline constexpr uint8_t kStart = 0x01;
inline constexpr uint8_t kEnd = 0x02;
inline constexpr uint32_t kHeaderSize = 5;    // start, handle, N, code
inline constexpr uint32_t kOverhead = 6;      // header + end marker
inline constexpr uint32_t kCodeOffset = 4;    // frame byte holding the code
inline constexpr uint8_t kDeviceHandle = 0;
inline constexpr uint32_t kMaxPayload = 0xFFFF;

// Size of the record (PASSTHRU_MSG layout) every received frame is parsed into.
inline constexpr uint32_t kRecordSize = 4152;
// Receive entry of a channel ring: u32 second timestamp + record.
inline constexpr uint32_t kEntrySize = 4 + kRecordSize;

}  // namespace frame

// Command codes (to the device) and answer types (from the device).
enum CommandCode : uint8_t {
  // Device level (handle 0).
  CMD_GET_DEVICE_OBJECT = 0x03,
  CMD_GET_FIRMWARE_VERSION = 0x06,
  CMD_READ_VBATT = 0x0A,
  CMD_READ_PROG_VOLTAGE = 0x14,
  CMD_START_PROTOCOL = 0x19,
  CMD_STOP_PROTOCOL = 0x1A,
  CMD_SET_PROG_VOLTAGE = 0x1B,
  CMD_READ_VBATT_PIN_1 = 0x20,
  CMD_SET_SERIAL_BLOCKSIZE = 0x21,
  CMD_GET_SERIAL_BLOCKSIZE = 0x22,
  CMD_SOFT_RESET = 0x23,
  CMD_SELFTEST = 0x24,
  CMD_GET_TRACE_INFO = 0x2A,
  CMD_GET_USED_RESOURCES = 0x2D,

  // Channel level (handle = the channel's hardware handle).
  CMD_TRANSMIT = 0x04,
  CMD_RECEIVE = 0x05,  // poll while a read waits; also the type of received vehicle messages
  CMD_TX_STATUS = 0x07,
  CMD_SET_CONFIG = 0x08,
  CMD_GET_CONFIG = 0x09,
  CMD_FIVE_BAUD_INIT = 0x0B,
  CMD_FAST_INIT = 0x0C,
  CMD_CLEAR_TX_BUFFER = 0x0D,
  CMD_CLEAR_RX_BUFFER = 0x0E,
  CMD_CLEAR_PERIODIC_MSGS = 0x0F,
  CMD_CLEAR_MSG_FILTERS = 0x10,
  CMD_FUNCT_MSG_LOOKUP = 0x11,
  CMD_START_PERIODIC_MSG = 0x15,
  CMD_STOP_PERIODIC_MSG = 0x16,
  CMD_ENABLE_FILTER = 0x17,
  CMD_STOP_FILTER = 0x18,
  CMD_FILTER_PATTERN = 0x1C,
  CMD_FILTER_MASK = 0x1D,
  CMD_FLOW_CONTROL_MSG = 0x1E,
  CMD_K_LINE_MULTIPLEXER = 0x1F,
  CMD_CAN_MULTIPLEXER_CONTROL = 0x25,
  CMD_CAN_SET_BTR = 0x26,
  CMD_FAST_INIT_RESULT = 0x27,
  CMD_FIVE_BAUD_RESULT = 0x28,
  CMD_EXEC_PROTOCOL = 0x29,
  CMD_CAN_SET_MODE = 0x2B,
  CMD_CAN_READ_ERROR_REGISTERS = 0x2C,
  CMD_SWCAN_SPEED = 0x30,
};

// Builds the N + 6 byte frame. payload may be null when n is 0.
// Throws std::bad_alloc only.
std::vector<uint8_t> buildFrame(uint8_t handle, uint8_t code, const uint8_t* payload, uint16_t n);
inline std::vector<uint8_t> buildFrame(uint8_t handle, uint8_t code) {
  return buildFrame(handle, code, nullptr, 0);
}
