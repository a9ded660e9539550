// Fixture of the Quzar serial tests: a fresh folder holding a copy of
// QZN4quo_.so (so each test loads its own instance and the library's folder
// holds this test's loader and firmware files), a registry hive, a comports
// folder with the simulated Quzar box on COM7, and an eventfd as the
// application's event.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/registry.h"
#include "quzar.h"
#include "quzarserial/quzar_serial_box.h"
#include "support/HexText.h"
#include "support/TestEnv.h"

namespace quzartest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline constexpr const char* kInterfaceKey = "SOFTWARE\\Dravik QUARVO GmbH\\Quzar\\Interfaces\\QZN4quo_";

// The Quzar library loaded by path from a folder of the test's own.
struct QuzarApi {
  plat::Library lib;
  QZSETEVENT_FN setEvent = nullptr;
  QZWROBJECT_FN write = nullptr;
  QZRDOBJECT_FN read = nullptr;

  explicit QuzarApi(const std::string& path) : lib(plat::Library::load(path)) {
    setEvent = lib.function<QZSETEVENT_FN>("QZSETEVENT");
    write = lib.function<QZWROBJECT_FN>("QZWROBJECT");
    read = lib.function<QZRDOBJECT_FN>("QZRDOBJECT");
  }
};

inline Bytes openRequest(uint8_t port, const std::string& shortName, const std::string& file = "") {
  Bytes o(QZ_DRIVER_OPEN_REQ_LEN, 0);
  o[0] = QZ_DRIVER_OPEN_REQ_LEN;
  o[1] = QZ_GID_Driver;
  o[2] = QZ_OID_DriverOpenReq;
  o[3] = port;
  std::memcpy(&o[4], shortName.data(), std::min<size_t>(shortName.size(), 8));
  std::memcpy(&o[13], file.data(), std::min<size_t>(file.size(), 13));
  return o;
}

inline Bytes object(uint8_t group, uint8_t id, const Bytes& payload = {}) {
  Bytes o{static_cast<uint8_t>(3 + payload.size()), group, id};
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

class QuzarSerialTest : public testenv::EnvTest {
 protected:
  static constexpr unsigned kCom = 7;

  void SetUp() override {
    EnvTest::SetUp();
    fs::create_directories(dir_.path() / "comports");
    ::setenv("QUARVO_COMPORTS_DIR", (dir_.path() / "comports").c_str(), 1);
    folder_ = dir_.path() / "lib";
    fs::create_directories(folder_);
    fs::copy_file(testenv::libraryPath("QZN4quo_.so"), folder_ / "QZN4quo_.so");
    writeLoaderFiles();
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  void TearDown() override {
    if (api_) {
      api_->write(object(QZ_GID_Driver, QZ_OID_DriverCloseReq).data());
      api_->setEvent(-1);
      api_.reset();
    }
    box_.reset();
    if (event_ >= 0) ::close(event_);
  }

  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  // The two loaders and the standard firmware file, as the box expects
  // them (a 64-byte first loader).
  void writeLoaderFiles() {
    writeFile("LDR1ST_S.H86", hextext::hexImage(Bytes(64, 0x11)));
    writeFile("LDR2ND_S.H86", hextext::hexImage(hextext::bytesOf("EXTENDED LOADER"), hextext::hexLine(4, 0, {0, 0})));
    writeFile("QUO_CL21.H86", hextext::hexImage(firmwareImage(), hextext::hexLine(2, 0, {0x12, 0x34})));
  }
  static Bytes firmwareImage() {
    Bytes image;
    for (int i = 0; i < 200; ++i) image.push_back(static_cast<uint8_t>(i * 3));
    return image;
  }

  // The box on a virtual port at COM7.
  void startBox(boxsim::QuzarSerialBoxConfig config = {}) {
    box_ = std::make_unique<boxsim::QuzarSerialBox>(config);
    std::string error;
    ASSERT_TRUE(box_->serveVirtual((dir_.path() / "box.sock").string(), &error)) << error;
    fs::create_symlink(box_->path(), dir_.path() / "comports" / ("COM" + std::to_string(kCom)));
  }

  QuzarApi& api() {
    if (!api_) {
      api_ = std::make_unique<QuzarApi>((folder_ / "QZN4quo_.so").string());
      EXPECT_NE(api_->write, nullptr);
      EXPECT_EQ(api_->setEvent(event_), 0);
    }
    return *api_;
  }

  void setting(const std::string& name, const std::string& value) {
    machineKey(kInterfaceKey).setString(name, value);
  }

  // Writes the open request and returns the confirmation's text (or
  // "<no confirmation>").
  std::string open(const std::string& shortName = "CL21", const std::string& file = "", uint8_t port = kCom) {
    EXPECT_EQ(api().write(openRequest(port, shortName, file).data()), QZ_OK);
    uint8_t buf[256];
    if (api().read(buf) != QZ_OK || buf[2] != QZ_OID_DriverOpenConf || buf[0] != QZ_DRIVER_OPEN_CONF_LEN) {
      return "<no confirmation>";
    }
    EXPECT_EQ(buf[83], 0);
    return std::string(reinterpret_cast<const char*>(buf + 3));
  }

  void close() { EXPECT_EQ(api().write(object(QZ_GID_Driver, QZ_OID_DriverCloseReq).data()), QZ_OK); }

  // Waits on the event and reads until n objects came or timeoutMs passed.
  std::vector<Bytes> readObjects(size_t n, uint32_t timeoutMs = 5000) {
    std::vector<Bytes> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[256];
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      while (got.size() < n && api().read(buf) == QZ_OK) got.emplace_back(buf, buf + buf[0]);
      if (got.size() >= n) break;
      pollfd p{event_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        uint64_t v;
        (void)!::read(event_, &v, sizeof v);
      }
    }
    return got;
  }

  // Waits until cond() holds, at most timeoutMs.
  template <typename Cond>
  static bool waitFor(Cond cond, uint32_t timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  fs::path folder_;
  int event_ = -1;
  std::unique_ptr<boxsim::QuzarSerialBox> box_;
  std::unique_ptr<QuzarApi> api_;
};

}  // namespace quzartest
