// Fixture for the linkusb suites: a temporary folder holding the registry
// hives, the trace file and the simulated bus ($QUARVO_SIMBUS_DIR), linkusb.so
// loaded by path as the J2534 library loads it (fresh per test, so the
// process-wide download counter starts at 0), and firmware files made here.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/LinkExports.h"
#include "support/TestEnv.h"
#include "link/HwSwInfo.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "usbbox/usb_box.h"

namespace usbtest {

inline constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Dravik USB";

// An Intel-hex firmware file whose image carries "Version <v>" (so a box that
// runs it reports it) and whose text ends with the same version line.
inline std::string makeFirmware(const std::string& path, const std::string& version, size_t size = 600,
                                uint32_t base = 0x1000) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7);
  const std::string tag = "Version " + version;
  std::copy(tag.begin(), tag.end(), image.end() - static_cast<long>(tag.size()) - 1);
  image.back() = 0;
  std::string text;
  char line[80];
  for (size_t off = 0; off < size; off += 16) {
    const size_t n = std::min<size_t>(16, size - off);
    const uint32_t addr = base + static_cast<uint32_t>(off);
    uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + addr);
    std::snprintf(line, sizeof line, ":%02zX%04X00", n, addr & 0xFFFF);
    text += line;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%02X", image[off + i]);
      text += line;
      sum = static_cast<uint8_t>(sum + image[off + i]);
    }
    std::snprintf(line, sizeof line, "%02X\n", static_cast<uint8_t>(-sum));
    text += line;
  }
  text += ":00000001FF\n; " + tag + "\n";
  std::ofstream(path) << text;
  return path;
}

class LinkUsbTest : public testenv::EnvTest, public testenv::LinkExports {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    bus_ = dir_.file("bus");
    std::filesystem::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
    lib_ = plat::Library::load(testenv::libraryPath("linkusb.so"));
    ASSERT_TRUE(lib_.loaded()) << lib_.error();
    resolveFrom(lib_);
    ASSERT_TRUE(hasCore() && FindDevice && ShowBalloon);
  }

  void TearDown() override {
    lib_.unload();  // closes every connection still open
    boxes_.clear();
  }

  // The device key with its Parameter sub-key; product 0 writes no product.
  plat::reg::Key configure(uint32_t product, const std::string& firmware = {}) {
    auto device = machineKey(kKey);
    auto p = device.createSub("Parameter");
    p.setString("Firmware", firmware.empty() ? dir_.file("none.h86") : firmware);
    p.setString("BC", "42");
    if (product != 0) p.setDword("USB Device", product);
    return p;
  }

  boxsim::UsbBox& plugBox(boxsim::UsbBoxConfig c) {
    boxes_.push_back(std::make_unique<boxsim::UsbBox>(bus_, c));
    std::string error;
    EXPECT_TRUE(boxes_.back()->plug(&error)) << error;
    return *boxes_.back();
  }

  // The trace file once everything queued so far is written (the sink
  // writes on its own thread; it came in with linkusb.so).
  std::string flushedTrace() {
    testenv::flushTraceSink();
    return trace();
  }

  std::string runningOf(uint32_t id) {
    HwSwInfo info{};
    GetHwSwInfo(id, &info);
    return std::string(info.textArea + 5, strnlen(info.textArea + 5, 9));
  }

  std::string bus_;
  plat::Library lib_;
  std::vector<std::unique_ptr<boxsim::UsbBox>> boxes_;
};

}  // namespace usbtest
