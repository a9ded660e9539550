// Fixture of the checkup tool's suites: the test's own registry hives, a
// simulated USB bus with a Quzar box whose firmware runs, a virtual serial
// port (COM7) for the serial Quzar box, the simulated vehicle (the K-line
// with its engine unit at 0x10) behind both, and the install keys the tool
// reads. Logs are compared whole, with the elapsed time masked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Checkup.h"
#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "kline/line_vehicle.h"
#include "quzarserial/quzar_serial_box.h"
#include "support/SimDevice.h"
#include "support/TestEnv.h"
#include "usbbox/usb_box.h"

namespace checkuptest {

namespace fs = std::filesystem;

inline constexpr const char* kUsbKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u";
inline constexpr const char* kSerialKey = "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1s";
inline constexpr const char* kJ2534Name = "Dravik QUARVO - Tessel+ KV";
inline constexpr const char* kSettingsKey = "SOFTWARE\\Dravik Quarvo GmbH\\Tessel+ KV Checkup";

// Lines joined by '\n', the elapsed time's digits masked as "#".
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("##### Time elapsed:", 0) == 0) out += "##### Time elapsed: #";
    else out += l;
    out += "\n";
  }
  return out;
}

class CheckupTest : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    bus_ = dir_.file("bus");
    fs::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
    fs::create_directories(dir_.path() / "comports");
    ::setenv("QUARVO_COMPORTS_DIR", (dir_.path() / "comports").c_str(), 1);
    fs::create_directories(dir_.path() / "serial");
    fs::copy_file(testenv::libraryPath("QZN4quo_.so"), dir_.path() / "serial" / "QZN4quo_.so");
  }

  void TearDown() override {
    checkup_.reset();
    usb_.reset();
    serial_.reset();
  }

  // As an installer writes it (the diagnostic values keep the library quiet).
  void installUsb() {
    auto key = machineKey(kUsbKey);
    key.setString("Dll", testenv::libraryPath("QZ2kkv1u.so"));
    key.setDword("_WinVer", 0);
    key.setDword("_MsgBox", 0);
    key.setString("_fopen_s 1", "r");
    key.setString("_fopen_s 2", "wt");
    key.setString("_fopen_s hexfile", "r");
  }
  void installSerial() { machineKey(kSerialKey).setString("Dll", (dir_.path() / "serial" / "QZN4quo_.so").string()); }
  void installQuzar() {
    installUsb();
    installSerial();
  }
  // The J2534 device key of the tool, reaching a TCP box (started here).
  void installJ2534() {
    j2534Box_ = std::make_unique<testenv::SimNetBox>(boxsim::BoxConfig{}, kJ2534Name);
    machineKey(std::string(testenv::kDeviceRoot) + kJ2534Name)
        .setString("FunctionLibrary", testenv::libraryPath("passthru32.so"));
  }

  boxsim::UsbBox& plugUsb() {
    boxsim::UsbBoxConfig c;
    c.productId = 4;
    c.serial = "000345";
    c.quzar = true;
    c.quzarRunning = true;
    c.quzarCan = sim_.can().bus("CAN1");
    c.quzarKLine = sim_.lines().kLine();
    usb_ = std::make_unique<boxsim::UsbBox>(bus_, c);
    std::string error;
    EXPECT_TRUE(usb_->plug(&error)) << error;
    return *usb_;
  }
  boxsim::QuzarSerialBox& startSerial() {
    boxsim::QuzarSerialBoxConfig c;
    c.can = sim_.can().bus("CAN1");
    c.kline = sim_.lines().kLine();
    serial_ = std::make_unique<boxsim::QuzarSerialBox>(c);
    std::string error;
    EXPECT_TRUE(serial_->serveVirtual((dir_.path() / "box.sock").string(), &error)) << error;
    fs::create_symlink(serial_->path(), dir_.path() / "comports" / "COM7");
    return *serial_;
  }
  boxsim::quzar::QuzarFirmware& usbFirmware() { return *usb_->quzarFirmware(); }

  // The tool's core, with the installation state read (its lines logged).
  checkup::Checkup& tool() {
    if (!checkup_) {
      checkup_ = std::make_unique<checkup::Checkup>([this](const std::string& l) { lines_.push_back(l); });
      checkup_->refreshState();
    }
    return *checkup_;
  }
  // The lines logged since the last call.
  std::string log() {
    std::string out = joined(lines_);
    lines_.clear();
    return out;
  }

  static checkup::TestInput input(const std::string& interface, const std::string& ecu = "", uint32_t mode = 0) {
    return checkup::TestInput{checkup::interfaceIndex(interface), ecu, mode};
  }

  std::string bus_;
  boxsim::Simulator sim_;
  std::unique_ptr<boxsim::UsbBox> usb_;
  std::unique_ptr<boxsim::QuzarSerialBox> serial_;
  std::unique_ptr<testenv::SimNetBox> j2534Box_;
  std::vector<std::string> lines_;
  std::unique_ptr<checkup::Checkup> checkup_;
};

}  // namespace checkuptest
