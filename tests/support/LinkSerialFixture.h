// Fixture of the serial link tests: a fresh registry, comports folder and
// trace file; a simulated box on a virtual port (COM7); hex files made on
// the spot; linkserial.so loaded by path as the J2534 library loads it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/HexText.h"
#include "support/LinkExports.h"
#include "support/TestEnv.h"
#include "link/HwSwInfo.h"
#include "platform/library.h"
#include "serialbox/serial_box.h"

namespace serialtest {

using hextext::hexLine;
using hextext::hexImage;
using hextext::bytesOf;

// linkserial.so loaded by path, with its exports.
struct LinkApi : testenv::LinkExports {
  plat::Library lib;
  LinkApi() : lib(plat::Library::load(testenv::libraryPath("linkserial.so"))) { resolveFrom(lib); }
};

class SerialTest : public testenv::EnvTest {
 protected:
  static constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Relay KV Serial";
  static constexpr unsigned kCom = 7;

  void SetUp() override {
    EnvTest::SetUp();
    // The trace sink reads QUARVO_TRACE once, when it first loads, and the
    // link library stays loaded with it: one trace file per process, of
    // which each test looks only at what it added.
    static const testenv::TempDir processDir;  // removed when the process ends
    static const std::string processTrace = processDir.file("linkserial-trace.log");
    ::setenv("QUARVO_TRACE", processTrace.c_str(), 1);
    traceStart_ = testenv::readFile(processTrace).size();
    traceFile_ = processTrace;
    std::filesystem::create_directories(dir_.path() / "comports");
    ::setenv("QUARVO_COMPORTS_DIR", (dir_.path() / "comports").c_str(), 1);
    writeFile("boot1.h86", hexImage(std::vector<uint8_t>(64, 0x11)));
    writeFile("boot2.h86", hexImage(bytesOf("RAM LOADER")));
    writeFile("flash.h86", hexImage(bytesOf("FLASH PROGRAMMER")));
    firmware("2.05");
    auto device = machineKey(kKey);
    device.setString("FunctionLibrary", testenv::libraryPath("passthru32.so"));
    parameter_ = device.createSub("Parameter");
    parameter_->setDword("ComPort", kCom);
    parameter_->setDword("Baudrate", 115200);
    parameter_->setString("BootFile1", dir_.file("boot1.h86"));
    parameter_->setString("BootFile2", dir_.file("boot2.h86"));
    parameter_->setString("FlashBootFile", dir_.file("flash.h86"));
    parameter_->setString("Firmware", dir_.file("firmware.h86"));
    parameter_->setDword("ResetType", 1);
    parameter_->setDword("LifeSignTimeout", 1000);
  }

  void TearDown() override {
    link_.reset();
    box_.reset();
  }

  // The box on a virtual port behind COMn.
  boxsim::SerialBox& startBox(boxsim::SerialBoxConfig config = {}, unsigned com = kCom) {
    box_ = std::make_unique<boxsim::SerialBox>(boxsim::BoxConfig{}, config);
    std::string error;
    const std::string socket = dir_.file("box" + std::to_string(com) + ".sock");
    EXPECT_TRUE(box_->serveVirtual(socket, &error)) << error;
    comEntry(com, socket);
    return *box_;
  }
  void comEntry(unsigned com, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.path() / "comports" / ("COM" + std::to_string(com)));
  }

  // A firmware file whose data carries the version text, which also
  // stands near the end of the file.
  void firmware(const std::string& version, const std::string& name = "firmware.h86") {
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    const auto text = bytesOf("Version " + version);
    image.insert(image.end(), text.begin(), text.end());
    image.push_back(0);
    writeFile(name, hexImage(image, hexLine(4, 0, {0x00, 0x01})) + "; Version " + version + "\n");
  }

  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }

  LinkApi& link() {
    if (!link_) link_ = std::make_unique<LinkApi>();
    return *link_;
  }

  int init(uint32_t* id, uint32_t mode = 0, const char* selector = nullptr) {
    return link().Init(id, kKey, selector, mode);
  }

  // The trace so far (the sink is flushed first).
  std::string flushedTrace() {
    if (!traceSink_.loaded()) traceSink_ = plat::Library::load(testenv::libraryPath("libtracesink.so"));
    auto flush = traceSink_.function<void (*)(void*)>("_ZN10CTraceSink5FlushEv");
    void* sink = traceSink_.symbol("GTRACE");
    if (flush != nullptr && sink != nullptr) flush(sink);
    const std::string all = testenv::readFile(traceFile_);
    return all.size() > traceStart_ ? all.substr(traceStart_) : std::string();
  }

  size_t traceStart_ = 0;
  std::string traceFile_;

  std::optional<plat::reg::Key> parameter_;
  std::unique_ptr<boxsim::SerialBox> box_;
  std::unique_ptr<LinkApi> link_;
  plat::Library traceSink_;
};

}  // namespace serialtest
