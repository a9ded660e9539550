// Fixture of the bootloader update tool's suites: a temporary folder with
// the registry hives, the simulated USB bus, the tool's key, and the files
// of an update (loader stages, flash programmer, boot images) made here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BootImage.h"
#include "Settings.h"
#include "Updater.h"
#include "flashprog/boot_flash.h"
#include "support/HexText.h"
#include "support/TestEnv.h"
#include "serialbox/serial_box.h"
#include "usbbox/usb_box.h"

namespace bltest {

// An image of size bytes from address 0 that carries "Version <v>" inside
// (what the simulated box reports once it runs it); the text ends with a
// "Version <v>" line, as the shipped boot images do.
inline std::string bootImageText(const std::string& version, size_t size = 3000) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string tag = "Version " + version;
  std::copy(tag.begin(), tag.end(), image.begin() + 16);
  image[16 + tag.size()] = 0;
  std::string text = hextext::hexImage(image);
  return text + tag + "\n";
}

inline std::string programmerText() {
  std::vector<uint8_t> image(300, 0x90);
  const std::string_view mark = boxsim::kFlashProgrammerMark;
  std::copy(mark.begin(), mark.end(), image.begin() + 40);
  return hextext::hexImage(image);
}

class BlTest : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    bus_ = dir_.file("bus");
    std::filesystem::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
    comports_ = dir_.file("comports");
    std::filesystem::create_directory(comports_);
    ::setenv("QUARVO_COMPORTS_DIR", comports_.c_str(), 1);
    folder_ = dir_.file("Firmware Bootloader");
    std::filesystem::create_directory(folder_);
    files_ = blupdate::UpdateFiles::in(folder_);
    write(files_.programmer, programmerText());
    write(files_.firstStage, hextext::hexImage(std::vector<uint8_t>(64, 0x11)));
    write(files_.secondStage, hextext::hexImage(hextext::bytesOf("RAM LOADER")));
    write(files_.defaultImage, bootImageText("1.06"));
  }

  void TearDown() override {
    boxes_.clear();
    serial_.reset();
  }

  // The box with a replaceable loader on a virtual port behind COMn.
  boxsim::SerialBox& startSerialBox(unsigned com = 5, std::vector<uint8_t> loaderAnswer = {}) {
    boxsim::SerialBoxConfig c;
    c.loaderAnswer = std::move(loaderAnswer);
    c.resetLine = boxsim::SerialBoxConfig::ResetLine::Dtr;  // DTR released first
    c.replaceableLoader = true;
    c.loaderMajor = 1;
    c.loaderMinor = 4;
    serial_ = std::make_unique<boxsim::SerialBox>(boxsim::BoxConfig{}, c);
    std::string error;
    const std::string socket = dir_.file("com" + std::to_string(com) + ".sock");
    EXPECT_TRUE(serial_->serveVirtual(socket, &error)) << error;
    std::filesystem::create_symlink(socket, std::filesystem::path(comports_) / ("COM" + std::to_string(com)));
    serial_->flashProgrammer().setPolls(3, 5);
    return *serial_;
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  plat::reg::Key toolKey(uint32_t c3 = 0) {
    auto k = machineKey(blupdate::kSettingsKey);
    k.setDword("C3", c3);
    return k;
  }

  boxsim::UsbBox& plugBox(uint16_t product = 4, const std::string& serial = "123456") {
    boxsim::UsbBoxConfig c;
    c.productId = product;
    c.serial = serial;
    c.loaderMajor = 1;
    c.loaderMinor = 4;
    boxes_.push_back(std::make_unique<boxsim::UsbBox>(bus_, c));
    std::string error;
    EXPECT_TRUE(boxes_.back()->plug(&error)) << error;
    boxes_.back()->flashProgrammer().setPolls(3, 5);
    return *boxes_.back();
  }

  blupdate::BootImage image(const std::string& path) {
    blupdate::BootImage img;
    std::string error;
    EXPECT_TRUE(blupdate::readBootImage(path, &img, &error)) << error;
    return img;
  }

  std::string bus_, comports_, folder_;
  blupdate::UpdateFiles files_;
  std::vector<std::unique_ptr<boxsim::UsbBox>> boxes_;
  std::unique_ptr<boxsim::SerialBox> serial_;
};

// What an update reported, in order.
class Recorder : public blupdate::UpdateObserver {
 public:
  void step(int k) override { steps.push_back(k); }
  void progress(int p) override { progress_.push_back(p); }
  void detail(const std::string& line) override { details += line + "\n"; }
  void critical(bool on) override { criticalChanges.push_back(on); }

  std::vector<int> steps;
  std::vector<int> progress_;
  std::vector<bool> criticalChanges;
  std::string details;
};

}  // namespace bltest
