// tkvusb: the user-space driver of the boxes, reached the way Windows code
// reaches a device path: createFile (CreateFile), read (ReadFile), write
// (WriteFile), control (DeviceIoControl), destruction (CloseHandle).
//
// Paths:
//   \\?\usb#vid_xxxx&pid_xxxx#serial#{class}  a box under interface class
//       C (this driver: continuous read, receive ring, data event, control
//       codes, traffic monitor), A (kind 2 codes) or B (kind 1 codes); see
//       plat::dev::enumerate(kClass...) for the present ones.
//   \\.\KvBootPort  the bootloader device of a box that enumerates with the
//       maker's vendor id and product 0xF009.
// Paths compare without regard to case.
//
// Opens of the same box in one process share one device (one receive ring),
// as file objects of one device do on Windows. Each open keeps its own data
// event registration: data signals every registered event, and closing one
// open releases only its own.
// Every call returns its failure by value and never throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace tkv {

// Control codes (device type 0x22).
inline constexpr uint32_t kIoctlSetDataEvent = 0x222400;    // class C and A
inline constexpr uint32_t kIoctlPresent = 0x222404;         // class C and A
inline constexpr uint32_t kIoctlSerialNumber = 0x222408;    // class C and A
inline constexpr uint32_t kIoctlReaderControl = 0x22240C;   // class C
inline constexpr uint32_t kIoctlSetMonitorEvent = 0x2227C0; // class C
inline constexpr uint32_t kIoctlReadMonitor = 0x2227C4;     // class C
inline constexpr uint32_t kIoctlMonitorFree = 0x2227C8;     // class C
inline constexpr uint32_t kIoctlKind1SetDataEvent = 0x222003;  // class B
inline constexpr uint32_t kIoctlKind1Present = 0x222007;       // class B
inline constexpr uint32_t kIoctlKind1SerialNumber = 0x222017;  // class B
inline constexpr uint32_t kIoctlBootSetEvent = 0x22240E;    // \\.\KvBootPort
inline constexpr uint32_t kIoctlBootSendBlock = 0x222402;   // \\.\KvBootPort
inline constexpr uint32_t kIoctlBootFetchAnswer = 0x222406; // \\.\KvBootPort

// Sizes.
inline constexpr uint32_t kReceiveRingSize = 0x10000;
inline constexpr uint32_t kMonitorRingSize = 0x100000;
inline constexpr uint32_t kContinuousReadSize = 8192;
inline constexpr uint32_t kBootBlockSize = 0x1000C;

// Monitor record header words (low 16 bits: header size, high: direction).
inline constexpr uint32_t kMonitorToBox = 0x00000008;
inline constexpr uint32_t kMonitorToApplication = 0x00010008;
inline constexpr uint32_t kMonitorFromBox = 0x00020008;

// Windows error codes as GetLastError() would report them.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

struct IoResult {
  bool ok = false;
  uint32_t bytes = 0;  // bytes transferred / information returned
  uint32_t error = 0;  // Windows error code when !ok
};

// Width of the caller's handles: a 32-bit caller hands an event as 4 bytes
// only; a 64-bit caller as 8 bytes or, holding our 32-bit handles, 4.
enum class CallerBits { Bits32, Bits64 };

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;  // closing releases the registered data event
  // Takes up to n bytes that have arrived; never waits (0 when none).
  virtual IoResult read(void* buf, uint32_t n) = 0;
  // One bulk-out transfer; blocks until the box took it or is gone, at most
  // 2000 ms (then it fails with kErrorSemTimeout).
  virtual IoResult write(const void* data, uint32_t n) = 0;
  // A control code. `in` is not const because some codes answer into it.
  virtual IoResult control(uint32_t code, void* in, uint32_t inLen, void* out,
                           uint32_t outLen) = 0;
};

// Opens a path (see above). nullptr on failure with *error set: file not
// found (no such device), access denied (another host has it), device not
// connected, or not enough memory.
std::unique_ptr<DeviceFile> createFile(std::string_view path, uint32_t* error = nullptr,
                                       CallerBits bits = CallerBits::Bits64);

}  // namespace tkv
