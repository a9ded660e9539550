// The box on an RS-232 line: its microcontroller's bootstrap loader, the
// firmware download, and the running J2534 firmware (a boxsim::Box) behind
// the serial block protocol.
//
// Reset wiring: the reset line (RTS by default, DTR when resetLine is Dtr)
// holds the box in reset while it is on. When it goes off, the box starts
// its bootstrap loader if the other line is on at that moment, else the
// firmware in flash (nothing runs when the flash holds none).
//
// Bootstrap: 00 is answered with the identification byte; the first stage
// is firstStageSize bytes (01 after 32, 02 after the last); the second stage
// comes as records (00 addrH addrL n data...) ended by 01 and is answered
// 03; FA 40 starts it (04). A second stage whose data holds the text
// "FLASH" is the flash programmer, any other the RAM loader. The loader
// answers C2 with 10, takes C0 (flash: erases, 10), firmware blocks
// (00 a2 a1 a0 n data checksum; flash: 10 each), 01 FF (10) and C1 (10,
// the firmware runs). The version the box then reports is the text after
// "Version " in the downloaded data ("0.00" when there is none).
//
// Replaceable loader (replaceableLoader): at power-up the box's loader in
// flash runs and answers the raw identification query 04 00 00 FC with its
// 22-byte answer (length 0x16 first, code loaderCode, version from the
// flash); the bootstrap still starts on the reset pulse. A RAM image that
// carries kFlashProgrammerMark runs after C1 as the flash programmer: its
// command frames come in blocks as the firmware's do and are answered by
// flashprog/boot_flash.h. powerCycle() starts the loader in flash again
// (nothing runs when it was erased and not written).
//
// Firmware: 55 outside a block is answered AA (life sign); blocks of the
// PC are answered ACK/NAK/BUSY; the 4-byte identification query 04 00 00 FC
// is answered with the 66-byte identification object; every other frame
// goes to the Box, whose answers go back as blocks, each repeated until the
// PC acknowledges it (at most kMaxTries times).
//
// Thread-safety: every public member may be called from any thread. Lock
// order: mu_ (this box) before the Box's locks, which come before qMu_; a
// frame from the PC is handed to the Box only after mu_ is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "flashprog/boot_flash.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "serial/serial_line.h"

namespace boxsim {

struct SerialBoxConfig {
  enum class ResetLine { Rts, Dtr };
  ResetLine resetLine = ResetLine::Rts;  // PC's ResetType 1
  std::string flashVersion = "1.00 SIM";  // firmware in flash at power-up; "" = none
  uint16_t firmwareCode = 0x0100;         // high byte: the kind the PC reads
  uint8_t bootstrapId = 0xC5;             // answer to 00; 0xFF = failure
  size_t firstStageSize = 64;
  uint32_t ackTimeoutMs = 1000;           // the box's wait for the PC's ACK
  bool replaceableLoader = false;
  uint8_t loaderMajor = 1;
  uint8_t loaderMinor = 4;
  uint16_t loaderCode = 0x00FE;
  std::vector<uint8_t> loaderAnswer{};  // non-empty: the answer to the raw query, as is
};

class SerialBox : public SerialSink {
 public:
  static constexpr int kMaxTries = 8;

  enum class Stage {
    Reset,            // held by the reset line
    BootstrapWait,    // expects the baud-detection byte 00
    FirstStage,       // takes the first-stage loader bytes
    SecondStage,      // takes second-stage records until 01
    SecondStageStart, // expects FA 40
    Loader,           // the second stage runs: C2, C0, blocks, 01 FF, C1
    Firmware,         // the J2534 firmware (or the flash programmer) runs
    Halted,           // nothing runs (no firmware, or a loader error)
    FlashLoader,      // the replaceable loader in flash answers its query
  };

  SerialBox(BoxConfig boxConfig = {}, SerialBoxConfig config = {});
  ~SerialBox() override;

  // Serves a virtual port socket / a pty; false with *error set.
  bool serveVirtual(const std::string& socketPath, std::string* error);
  bool servePty(std::string* error);
  const std::string& path() const;
  SerialLine* line() { return line_.get(); }
  Box& box() { return box_; }

  Stage stage() const;
  std::string runningVersion() const;
  std::string flashVersion() const;
  uint32_t ramDownloads() const { return ramDownloads_; }
  uint32_t flashDownloads() const { return flashDownloads_; }
  uint32_t resets() const { return resets_; }

  // Replaceable loader: power off and on, the loader in flash, the
  // programmer that replaces it.
  void powerCycle();
  BootFlash& bootFlash() { return bootFlash_; }
  FlashProgrammer& flashProgrammer() { return programmer_; }
  bool programmerRuns() const;

  // Faults of the block protocol.
  void corruptNextBlock();            // the next block to the PC has a bad checksum
  void loseNextAck();                 // the next ACK the box gives is not sent
  void busyFor(uint32_t blocks);      // the next good blocks are answered BUSY (and dropped)
  void nakFor(uint32_t blocks);       // the next good blocks are answered NAK (and dropped)
  void noiseBurst(std::vector<uint8_t> bytes);  // bytes on the line towards the PC
  void setSilent(bool on);            // the line is dead both ways
  void setSpeedMismatch(uint32_t boxBaud);  // 0: the box follows the PC again

  // Tests: frames from the PC go to handler instead of the J2534 firmware,
  // and sendFrame() queues a frame for the PC.
  void setFrameHandler(std::function<void(const std::vector<uint8_t>&)> handler);
  void sendFrame(std::vector<uint8_t> frame);

  // SerialSink
  void onConnect() override;
  void onDisconnect() override;
  void onBytes(const uint8_t* data, size_t n) override;
  void onLines(bool dtr, bool rts) override;

 private:
  enum class Rx { Type, Length, Payload };

  void powerUp();                      // called with mu_ held
  void startFirmware(const std::string& version);
  void bootstrapByte(uint8_t b);       // stages before the firmware
  // Called with mu_ held; a frame that completes is added to *done and
  // handed on by onBytes once mu_ is released (frameComplete), so the box's
  // own locks are never taken under this one.
  void firmwareByte(uint8_t b, uint32_t now, std::vector<std::vector<uint8_t>>* done);
  void blockComplete(std::vector<std::vector<uint8_t>>* done);
  void frameComplete(std::vector<uint8_t> frame);
  void out(std::initializer_list<uint8_t> bytes);
  void out(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> identification() const;
  void senderLoop(plat::Event& exit);
  bool sendBlock(uint8_t type, const uint8_t* data, size_t n, plat::Event& exit);

  Box box_;
  SerialBoxConfig cfg_;
  std::unique_ptr<SerialLine> line_;
  // What out() writes to: set once line_ is made, cleared before it goes,
  // so a callback of the line's own thread never sees a half-made line_.
  std::atomic<SerialLine*> liveLine_{nullptr};

  mutable std::recursive_mutex mu_;
  Stage stage_ = Stage::Halted;
  bool dtr_ = false, rts_ = false;
  std::string flash_;
  std::string running_;
  // Bootstrap state.
  size_t firstStageCount_ = 0;
  std::vector<uint8_t> packet_;      // bytes of the record or block being taken
  bool flashLoader_ = false;
  bool loaderBegun_ = false;
  std::vector<uint8_t> loaderImage_;  // second-stage data
  std::vector<uint8_t> image_;        // firmware data in arrival order
  // Block receiver.
  Rx rx_ = Rx::Type;
  uint8_t rxType_ = 0;
  size_t rxNeed_ = 0;
  std::vector<uint8_t> rxBlock_;
  std::vector<uint8_t> rxFrame_;
  uint32_t lastByteMs_ = 0;
  // Faults.
  bool corruptNext_ = false;
  bool loseAck_ = false;
  uint32_t busy_ = 0;
  uint32_t nakBlocks_ = 0;
  std::function<void(const std::vector<uint8_t>&)> handler_;
  bool programmerRuns_ = false;
  BootFlash bootFlash_;
  FlashProgrammer programmer_;

  std::atomic<uint32_t> ramDownloads_{0}, flashDownloads_{0}, resets_{0};

  // Frames for the PC and the sender's ACK/NAK.
  std::mutex qMu_;
  std::deque<std::vector<uint8_t>> queue_;
  plat::Event work_{plat::Reset::Auto};
  plat::Event ack_{plat::Reset::Auto};
  plat::Event nak_{plat::Reset::Auto};
  std::atomic<uint64_t> generation_{0};  // bumped by a reset: queued frames are dropped
  plat::Thread sender_;
};

}  // namespace boxsim
