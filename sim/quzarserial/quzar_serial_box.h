// The Quzar box on an RS-232 line: its microcontroller's bootstrap loader,
// the extended loader's command shell, and the Quzar firmware behind the
// package protocol (package_port.h).
//
// Wiring (Direct): DTR holds the box in reset while it is on. When DTR goes
// off, the box starts its bootstrap loader if RTS is on at that moment,
// else the firmware in flash (nothing runs when the flash holds none).
// Wiring (Modem): the lines go to a modem; the box always runs its firmware.
// The modem shows no carrier until it is dialled ("ATD...", ended by a
// carriage return); the carrier comes carrierDelayMs later (or never, as a
// fault) and stays until the PC closes the port. Bytes before the carrier
// are the modem's, not the box's.
//
// Bootstrap loader: 00 is answered with the identification byte; the first
// loader is firstLoaderSize plain bytes (01 after 32, 02 after the last);
// the second loader comes as records 00 aH aL n data, ended by 01 (03);
// FA 40 starts it (04). Command shell: C2 -> 10; C0, then shell records
// (00 aH aL n data check, 02/04 v v check, 01 FF); after 01 FF the shell
// answers 10, or 11 when a record had an unknown type, 12 when a record's
// bytes did not sum to 0; C1 -> 10 and the firmware runs. Any answer point
// can be made silent or wrong (answer()), 13 included.
//
// Firmware: the transport-neutral Quzar firmware (sim/quzar) behind the
// packages, on the buses of the configuration (none: frames go nowhere).
// Its received-frame indications travel as the serial link's compact CAN
// frames (type 0x10: 11-bit identifier, 0x20: 29-bit). A test may put its
// own handler in the firmware's place.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "quzar/quzar_firmware.h"
#include "quzarserial/package_port.h"
#include "serial/serial_line.h"

namespace boxsim {

struct QuzarSerialBoxConfig {
  enum class Wiring { Direct, Modem };
  Wiring wiring = Wiring::Direct;
  bool firmwareInFlash = true;      // the firmware runs after a plain reset
  uint8_t bootstrapId = 0xC5;       // answer to 00 (low four bits 5: good)
  size_t firstLoaderSize = 64;      // bytes of the first loader
  uint32_t carrierDelayMs = 20;     // modem: dial to carrier
  bool carrierNeverComes = false;   // modem: dialling gives no carrier
  quzar::FirmwareInfo firmware;
  std::shared_ptr<can::CanBus> can;      // may be null
  std::shared_ptr<line::LineBus> kline;  // may be null
};

class QuzarSerialBox : public SerialSink {
 public:
  enum class Stage { Reset, BootstrapWait, FirstLoader, SecondLoader, SecondStart, Shell, ShellRecords, Firmware, Halted };
  // Where the loaders answer: each can be silent or wrong.
  enum class Point { Id, FirstRunning, FirstComplete, SecondReceived, ExtendedRunning, ShellReady, ShellEnd, ShellStart, kCount };
  static constexpr int kNormal = -2;
  static constexpr int kSilent = -1;

  explicit QuzarSerialBox(QuzarSerialBoxConfig config = {});
  ~QuzarSerialBox() override;

  bool serveVirtual(const std::string& socketPath, std::string* error);
  bool servePty(std::string* error);
  const std::string& path() const;
  SerialLine* line() { return line_.get(); }
  PackagePort* packages() { return packages_.get(); }  // never null
  quzar::QuzarFirmware& firmware() { return *quzar_; }

  Stage stage() const;
  uint32_t downloads() const { return downloads_.load(); }
  // The firmware image the shell took (data of the type-0 records in order).
  std::vector<uint8_t> image() const;
  // Every answer the loaders and shell gave, in order (tests).
  std::vector<uint8_t> answers() const;
  uint32_t dials() const { return dials_.load(); }

  // Faults: answer value at a point (kNormal, kSilent, or a byte).
  void answer(Point point, int value);

  // The firmware: objects from the PC go to handler (in the Quzar
  // firmware's place; nullptr restores it); sendObject() queues an object
  // for the PC.
  void setFirmware(std::function<void(const std::vector<uint8_t>&)> handler);
  void sendObject(std::vector<uint8_t> object);

  // SerialSink
  void onConnect() override;
  void onDisconnect() override;
  void onBytes(const uint8_t* data, size_t n) override;
  void onLines(bool dtr, bool rts) override;

 private:
  void attach();  // after the line exists
  void startFirmware();      // mu_ held
  void loaderByte(uint8_t b);  // mu_ held
  void modemByte(uint8_t b);   // mu_ held
  void reply(Point point, uint8_t normal);  // mu_ held
  void shellRecord();          // mu_ held
  void firmwareObject(const std::vector<uint8_t>& object);
  void fromFirmware(std::span<const uint8_t> objects);

  QuzarSerialBoxConfig cfg_;
  std::unique_ptr<SerialLine> line_;
  // The line for the callbacks: valid while line_'s destructor stops the
  // threads that call them (line_ itself is already null then).
  std::atomic<SerialLine*> wire_{nullptr};
  std::unique_ptr<PackagePort> packages_;

  mutable std::mutex mu_;
  Stage stage_ = Stage::Halted;
  bool dtr_ = false, rts_ = false;
  std::array<int, static_cast<size_t>(Point::kCount)> answers_;
  std::vector<uint8_t> given_;
  size_t firstCount_ = 0;
  std::vector<uint8_t> record_;
  bool badType_ = false, badSum_ = false;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> staged_;
  // Modem.
  std::atomic<bool> carrier_{false};
  std::string command_;
  std::function<void(const std::vector<uint8_t>&)> firmware_;

  std::atomic<uint32_t> downloads_{0}, dials_{0};
  plat::Thread carrierTimer_;
  std::unique_ptr<quzar::QuzarFirmware> quzar_;
};

}  // namespace boxsim
