// The box on the simulated USB bus with its USB personalities:
//
//  * the loader kept in flash: the identification answer (22 bytes), the
//    Tessel+ KV download records (products 4, 8) and the 0xFE loader
//    sub-commands (products 3, 13: blocks, flash steps, status polls, the
//    identification of the flashed firmware, the loader information);
//  * the bootloader device of a 2G (product 0xF009): CRC-protected command
//    blocks carrying an image, after which the box comes back as product 13;
//  * the J2534 firmware (boxsim::Box) behind the bulk pipes once a download
//    was started or the flash holds firmware;
//  * the flash programmer (products 4, 8): a RAM image that carries
//    kFlashProgrammerMark runs as the programmer that replaces the loader
//    in flash (flashprog/boot_flash.h); the loader's identification then
//    reports the written version, and a box whose loader was erased and not
//    written again answers nothing after its next start;
//  * or, with the Quzar personality (quzar = true), the Quzar loader forms of
//    the identification answer and the Quzar firmware (sim/quzar) once a
//    download has ended.
//
// A download changes what the box reports as running: the version is the
// text after "Version " inside the downloaded image ("0.00" without one).
// Resets that re-enumerate (a 2G's reset into its loader, the end of the
// bootloader download) unplug the device and plug a new one on a worker
// thread, never on the bus thread that delivered the command.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/output_batcher.h"
#include "flashprog/boot_flash.h"
#include "quzar/quzar_firmware.h"
#include "quzar/quzar_usb_framing.h"
#include "usb/usb_port.h"

namespace boxsim {

struct UsbBoxConfig {
  uint16_t productId = 4;         // 3, 4, 8 or 13
  std::string serial = "123456";  // USB serial number string (decimal)
  std::string interfaceClass{};   // empty: 3 and 13 class A, 4 and 8 class C
  uint8_t loaderMajor = 1;        // loader version in the identification answer
  uint8_t loaderMinor = 3;
  std::string flashVersion{};     // product 13: firmware kept in flash ("" = none)
  bool inBootloader = false;      // product 13: starts as the bootloader device
  std::string runningVersion{};   // non-empty: the J2534 firmware already runs
  bool hostDenied = false;        // acts as a box this user has no permission for

  // Quzar personality (products 1, 4, 8; class C): the loader answers the
  // identification in the Quzar forms, records are acknowledged as for the
  // J2534 download, and the download's end starts the Quzar firmware.
  bool quzar = false;
  enum class QuzarLoader { Bootloader101, Loader102 };
  QuzarLoader quzarLoader = QuzarLoader::Loader102;
  bool quzarRunning = false;  // the Quzar firmware already runs
  uint16_t quzarLoaderCode = 0x0401;  // running code of a 1.02+ loader (6 = firmware)
  std::vector<uint8_t> quzarLoaderAnswer{};  // non-empty: the loader's identification answer, as is
  quzar::FirmwareInfo quzarInfo{};
  std::shared_ptr<can::CanBus> quzarCan{};     // the firmware's CAN bus (may be null)
  std::shared_ptr<line::LineBus> quzarKLine{};  // and K-line (may be null)
};

class UsbBox {
 public:
  enum class Program { Loader, Firmware, Bootloader, FlashProgrammer };

  UsbBox(std::string busDir, UsbBoxConfig config, BoxConfig boxConfig = {});
  ~UsbBox();
  UsbBox(const UsbBox&) = delete;
  UsbBox& operator=(const UsbBox&) = delete;

  bool plug(std::string* error = nullptr);  // false with *error when the socket cannot be made
  void unplug();                            // the box is gone until plug()

  Program program() const;
  std::string runningVersion() const;  // of the J2534 firmware ("" while a loader runs)
  std::string flashVersion() const;
  uint16_t currentProduct() const;
  uint32_t downloads() const;          // completed downloads (RAM, flash, bootloader)
  uint32_t recordsReceived() const;    // records / blocks / data blocks taken
  uint32_t enumerations() const;       // plugs so far
  Box& box() { return box_; }

  // Faults. The n-th next download record (Tessel record, 0x02 block or
  // bootloader data block, counting from 1) is refused: the loader stays
  // silent, the bootloader answers a failure status.
  void refuseRecord(uint32_t n);
  // The bootloader answers the n-th next data block with status 10 once.
  void repeatBlock(uint32_t n);
  // The box is unplugged right after taking the n-th next record.
  void unplugAfterRecords(uint32_t n);
  // The next n identification queries get no answer.
  void silenceIdentification(uint32_t n);
  // The loader answers the identification query with these bytes as they
  // are (empty: its own answer again).
  void overrideIdentification(std::vector<uint8_t> answer);

  // Power off and on: unplugged, then plugged as the program in flash
  // starts (the loader; nothing when its flash was erased and not written).
  bool powerCycle(std::string* error = nullptr);
  // The loader in flash and the programmer that replaces it.
  BootFlash& bootFlash() { return bootFlash_; }
  FlashProgrammer& flashProgrammer() { return programmer_; }

  // The Quzar firmware (personality quzar only, else nullptr) and the USB
  // framing of its objects with its faults (split, batch, unplug mid-way).
  quzar::QuzarFirmware* quzarFirmware() { return quzar_.get(); }
  quzar::UsbFraming* quzarFraming() { return framing_.get(); }

 private:
  void fromPc(std::span<const uint8_t> bytes);
  void quzarFromPc(std::span<const uint8_t> bytes);
  void quzarIdentification();
  void programmerFromPc(std::span<const uint8_t> bytes);
  // One answer of the loader, bootloader or Quzar program as one bulk-in
  // transfer of its own (their PC sides read transfer by transfer).
  void toPc(std::span<const uint8_t> bytes);
  // One bulk-in transfer; always true, so that a transfer no host took
  // (unplugged, not yet claimed) never stops later output.
  bool sendToPort(std::span<const uint8_t> bytes);
  void identification();
  void tesselRecord(std::span<const uint8_t> r);
  void loaderFrame(std::span<const uint8_t> f);
  void firmwareFrame(std::span<const uint8_t> f);
  void bootBlock(std::span<const uint8_t> b);
  void answerSub(uint8_t status, std::span<const uint8_t> data = {});
  bool recordFault();  // counts a record; true when it is to be refused
  void runFirmware(std::string version);
  void reenumerate(uint16_t product, std::string interfaceClass);
  void post(std::function<void()> action);
  void workerLoop();
  plat::dev::SimDescriptor descriptor(uint16_t product, const std::string& cls) const;
  std::string defaultClass() const;

  const std::string dir_;
  const UsbBoxConfig config_;
  Box box_;

  mutable std::mutex mu_;  // state below
  Program program_ = Program::Loader;
  uint16_t product_ = 0;
  std::string running_;
  std::string flash_;
  std::vector<uint8_t> ram_;  // image written by the loader
  std::vector<uint8_t> flashImage_;
  std::vector<uint8_t> bootImage_;
  uint32_t busyPolls_ = 0;
  uint32_t downloads_ = 0;
  uint32_t records_ = 0;
  uint32_t enumerations_ = 0;
  uint32_t refuseAt_ = 0, repeatAt_ = 0, unplugAt_ = 0;  // record numbers, 0 = off
  uint32_t silentIdents_ = 0;
  bool repeated_ = false;
  std::vector<uint8_t> identOverride_;

  BootFlash bootFlash_;
  FlashProgrammer programmer_;

  std::unique_ptr<quzar::UsbFraming> framing_;
  std::unique_ptr<quzar::QuzarFirmware> quzar_;

  mutable std::mutex portMu_;
  std::shared_ptr<UsbPort> port_;
  // The J2534 firmware's frames to the PC, gathered into bulk-in transfers
  // of up to 4 KiB.
  OutputBatcher toPcOut_{[this](std::span<const uint8_t> bytes) { return sendToPort(bytes); }, 4096};

  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;  // last: starts when everything above exists
};

// A command line for a running box (boxsim's stdin): "quzar stop",
// "quzar resume", "quzar debug TEXT", "quzar flood N", "quzar split",
// "quzar batch N", "unplug-mid", "unplug". false when not understood.
bool usbBoxCommand(UsbBox& box, const std::string& line);

// The version text after "Version " inside an image ("0.00" without one).
std::string imageVersion(std::span<const uint8_t> image);

// CRC-16/MODBUS, as the bootloader device checks its blocks.
uint16_t bootCrc16(std::span<const uint8_t> data);

}  // namespace boxsim
