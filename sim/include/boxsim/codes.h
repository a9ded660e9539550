// Command codes of the J2534 firmware (frame byte 4; an answer carries the
// code of its command).
#pragma once

#include <cstdint>

namespace boxsim::code {

// Device level (handle 0).
inline constexpr uint8_t kGetDeviceObject = 0x03;
// The numbers of the device and channel groups interleave, but none occurs in both, so a new code
// has to be free in both lists.
inline constexpr uint8_t kGetFirmwareVersion = 0x06;
inline constexpr uint8_t kStatusPoll = 0x07;  // also the network reachability probe
inline constexpr uint8_t kReadVbatt = 0x0A;
inline constexpr uint8_t kReadProgVoltage = 0x14;
// Start and stop go to handle 0, unlike kExecProtocol, which is addressed to the channel itself.
inline constexpr uint8_t kStartProtocol = 0x19;
inline constexpr uint8_t kStopProtocol = 0x1A;
inline constexpr uint8_t kSetProgVoltage = 0x1B;
inline constexpr uint8_t kReadVbattPin1 = 0x20;
inline constexpr uint8_t kSetSerialBlockSize = 0x21;
inline constexpr uint8_t kGetSerialBlockSize = 0x22;
inline constexpr uint8_t kSoftReset = 0x23;
inline constexpr uint8_t kSelftest = 0x24;
inline constexpr uint8_t kGetTraceInfo = 0x2A;
inline constexpr uint8_t kGetUsedResources = 0x2D;

// Channel level (handle = the channel's hardware handle).
inline constexpr uint8_t kTransmit = 0x04;
inline constexpr uint8_t kReceivePoll = 0x05;  // no answer awaited
inline constexpr uint8_t kSetConfig = 0x08;
inline constexpr uint8_t kGetConfig = 0x09;
// A five-baud init sends its address byte at 5 bit/s: 10 bits with start and stop take 2 seconds
// before a vehicle can reply.
inline constexpr uint8_t kFiveBaudInit = 0x0B;
inline constexpr uint8_t kFastInit = 0x0C;
inline constexpr uint8_t kClearTxBuffer = 0x0D;
inline constexpr uint8_t kClearRxBuffer = 0x0E;
inline constexpr uint8_t kClearPeriodicMsgs = 0x0F;
inline constexpr uint8_t kClearMsgFilters = 0x10;
inline constexpr uint8_t kFunctionalLookup = 0x11;
inline constexpr uint8_t kStartPeriodic = 0x15;
inline constexpr uint8_t kStopPeriodic = 0x16;
inline constexpr uint8_t kEnableFilter = 0x17;
inline constexpr uint8_t kStopFilter = 0x18;
// In J2534 a message matches when its bytes ANDed with the mask equal the pattern: pattern 0x7E0
// with mask 0x7F0 takes identifiers 0x7E0 to 0x7EF.
inline constexpr uint8_t kFilterPattern = 0x1C;
inline constexpr uint8_t kFilterMask = 0x1D;
// J2534 flow-control filters need this third message beside mask and pattern; pass and block
// filters have none.
inline constexpr uint8_t kFlowControlMsg = 0x1E;
inline constexpr uint8_t kSelectPhysicalLayer = 0x25;
inline constexpr uint8_t kSetBitTiming = 0x26;
inline constexpr uint8_t kExecProtocol = 0x29;
inline constexpr uint8_t kSetControllerMode = 0x2B;
inline constexpr uint8_t kReadErrorRegisters = 0x2C;
inline constexpr uint8_t kSwitchSwcSpeed = 0x30;

}  // namespace boxsim::code
