// The udev helper against a made-up sysfs: the properties of a maker's box,
// nothing for others, and no way for a serial number to add properties.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/devices.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class UsbCoinst : public ::testing::Test {
 protected:
  testenv::TempDir sysfs;

  // A USB device at /devices/usb1/1-1 with these attributes; returns its DEVPATH.
  std::string device(uint16_t vendor, const char* product, const std::string& serial) {
    const std::string devpath = "/devices/usb1/1-1";
    const fs::path dir = sysfs.path() / "devices/usb1/1-1";
    fs::create_directories(dir);
    char vid[8];
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::ofstream(dir / "idVendor") << vid << "\n";
    std::ofstream(dir / "idProduct") << product << "\n";
    std::ofstream(dir / "serial", std::ios::binary) << serial << "\n";
    return devpath;
  }

  int run(const std::string& devpath, std::string* out) {
    testenv::ChildProcess child({testenv::buildDir() + "/bin/usbcoinst", "--sysfs", sysfs.path().string()},
                                {"DEVPATH=" + devpath});
    return child.wait(30000, out);
  }
};

TEST_F(UsbCoinst, NamesAMakersBoxAndLinksIt) {
  std::string out;
  ASSERT_EQ(run(device(plat::dev::makerVendorId(), "0004", "00A1B2"), &out), 0) << out;
  EXPECT_EQ(out,
            "QUARVO_FRIENDLY_NAME=Tessel+ KV USB (00A1B2)\n"
            "QUARVO_PRODUCT=0004\n"
            "QUARVO_SERIAL=00A1B2\n"
            "QUARVO_LINK=quarvo/0004-00A1B2\n");
}

TEST_F(UsbCoinst, PrintsNothingForBoxesWithoutAName) {
  const uint16_t vid = plat::dev::makerVendorId();
  const uint16_t other = static_cast<uint16_t>(vid ^ 0x0101);
  struct Case {
    uint16_t vendor;
    const char* product;
    const char* serial;
  } cases[] = {
      {vid, "0004", "000000"},    // all zeros
      {vid, "000d", "123456"},    // 2G needs eight characters
      {vid, "0005", "123456"},    // not a named product
      {other, "0004", "123456"},  // another vendor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    std::string out;
    EXPECT_EQ(run(device(c.vendor, c.product, c.serial), &out), 0);
    EXPECT_EQ(out, "");
  }
}

TEST_F(UsbCoinst, ASerialNumberCannotInjectProperties) {
  const uint16_t vid = plat::dev::makerVendorId();
  for (const std::string& serial : {std::string("0A1\nB2"), std::string("A=B123"), std::string("12\x01" "456"),
                                   std::string("12\xC3\xA9" "45")}) {
    std::string out;
    EXPECT_EQ(run(device(vid, "0004", serial), &out), 1);
    EXPECT_EQ(out.find("QUARVO_"), std::string::npos) << out;
    EXPECT_NE(out.find("serial number refused"), std::string::npos) << out;
  }
  // Printable but not a file name: a name, and no link outside /dev/quarvo.
  std::string out;
  EXPECT_EQ(run(device(vid, "0004", "../x/."), &out), 0);
  EXPECT_NE(out.find("QUARVO_FRIENDLY_NAME=Tessel+ KV USB (../x/.)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUARVO_LINK"), std::string::npos) << out;
}

TEST_F(UsbCoinst, RefusesAMissingDevicePath) {
  std::string out;
  EXPECT_EQ(run("", &out), 2);
  EXPECT_EQ(run("/devices/../../etc", &out), 2);
  EXPECT_EQ(run("/devices/none", &out), 1);
  EXPECT_NE(out.find("no USB vendor and product identifiers"), std::string::npos) << out;
}

}  // namespace
