// CFirmware: what the start sequence says to the box's firmware, loader and
// bootloader device: the identification exchange, the loader information,
// the version read, and the three download routes plus the bootloader
// download. Shares the connection's device handle, driver kind and data
// event (attach()). Blocks on the device; reports failure by its results and
// never throws except std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "UsbDevice.h"
#include "link/FWVersion.h"
#include "link/HwSwInfo.h"
#include "link/IntelHex.h"
#include "platform/sync.h"

namespace linkusb {

// The write error with which a driver asks for the reader to be woken.
inline constexpr uint32_t kWakeReaderError = 0xA0000102;

// One block of image bytes at an address.
struct ImageBlock {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

// Reading a firmware file into blocks under a reading policy: consecutive
// data records join until the block holds `limit` bytes or more (or
// `hardMax` would be passed). The whole file is read before anything is
// returned. false when the file cannot be read or the policy refuses it
// (*error says why).
bool readFirmwareBlocks(const std::string& path, const linklayer::hex::Policy& policy, size_t limit,
                        size_t hardMax, std::vector<ImageBlock>* blocks, std::string* error);

// The limits a reader of an image for the box applies, besides the block
// sizes above: the image's bytes in all (0: no limit) and the end of the
// address space the box's command can name (addresses at or past it are
// refused; 0: no limit).
struct BlockLimits {
  size_t limit = 0;
  size_t hardMax = 0;
  size_t maxTotalBytes = 0;
  uint64_t addressEnd = 0;
};
bool readFirmwareBlocks(const std::string& path, const linklayer::hex::Policy& policy,
                        const BlockLimits& limits, std::vector<ImageBlock>* blocks, std::string* error);

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final inversion).
uint16_t crc16(std::span<const uint8_t> data);

// The bootloader device's command block (65,548 bytes) for one step.
std::vector<uint8_t> bootBlock(uint16_t blockClass, uint16_t service, std::span<const uint8_t> payload,
                               uint32_t eventHandle);

class CFirmware {
 public:
  void attach(DeviceHandle device, int kind, plat::Event* event);
  // With the read switch on, the driver's continuous read (control code
  // 0x22240C) runs only while an answer is awaited: each wait starts it and
  // each read stops it again, so nothing is taken from the box between
  // exchanges. Off (the default): the read runs as the driver left it.
  void setReadSwitch(bool on) { readSwitch_ = on; }
  // Starts (true) or stops the driver's continuous read; false on failure.
  bool setReader(bool run);
  void setFiles(std::string firmware, std::string blUpdate);

  // Version read: 0 no identification, 1 identified, 2 identified through
  // the loader information (product 13 in its loader).
  int readVersions(uint32_t product, bool loaderFile);
  bool identify();

  // Writes one transfer; handles the wake-the-reader error as "flush".
  // true when all n bytes went out.
  bool writeAll(const uint8_t* data, uint32_t n, bool flushOnWake);
  void flush();

  // Sends a 0xFE loader sub-command; the status byte, or -1 on a transport
  // failure or when no well-formed answer (01 00 LL LL FE status ... 02,
  // LL >= 1) came. *answer gets the data bytes behind the status.
  int subCommand(uint8_t sub, std::span<const uint8_t> data, std::vector<uint8_t>* answer = nullptr);
  // Polls 0x05 until the status is not 1; true when it ends with 0.
  bool pollDone();

  bool loadBlocks();           // the 0x02 blocks of the firmware file
  bool loadToRam();            // blocks, then FE 0A, 1500 ms
  bool loadToFlashSteps();     // blocks, 0x03, 0x04, 0x11 (the restart is the caller's)
  bool loadToRamTesselpKV();
  bool bootloaderDownload();

  const HwSwInfo& info() const { return info_; }
  const linklayer::CFWVersion& deviceVersion() const { return deviceVersion_; }
  const linklayer::CFWVersion& fileVersion() const { return fileVersion_; }
  uint16_t firmwareCode() const { return info_.firmwareCode; }

 private:
  uint32_t readSome(uint8_t* buf, uint32_t n);
  // Waits up to timeoutMs for the data event, then reads up to n bytes (the
  // read switch around both): the bytes read, nullopt when the wait timed out.
  std::optional<uint32_t> awaitRead(uint8_t* buf, uint32_t n, uint32_t timeoutMs);
  bool loaderInformation(std::array<uint8_t, 48>* out);
  bool bootExchange(uint16_t blockClass, uint16_t service, std::span<const uint8_t> payload,
                    uint16_t flag, std::vector<uint8_t>* answer);
  bool sendTesselRecord(const ImageBlock& block);
  void setEvent(bool give);

  DeviceHandle device_;
  int kind_ = 0;
  plat::Event* event_ = nullptr;
  bool readSwitch_ = false;
  std::string firmwareFile_;
  std::string blUpdateFile_;
  HwSwInfo info_{};
  linklayer::CFWVersion deviceVersion_;
  linklayer::CFWVersion fileVersion_;
};

}  // namespace linkusb
