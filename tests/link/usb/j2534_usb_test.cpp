// The J2534 library opening a simulated USB box through linkusb.so: device key
// "Interface" = "USB", "Data Link Layer USB" naming linkusb.so, the box on a
// simulated bus folder of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "support/UsbFixture.h"
#include "support/J2534Client.h"

namespace {

using usbtest::makeFirmware;

class J2534OverUsb : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    bus_ = dir_.file("bus");
    std::filesystem::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
    auto device = machineKey("Software\\PassThruSupport.04.04\\Relay KV USB");
    device.setString("FunctionLibrary", "/opt/quarvo/passthru32.so");
    device.setString("Vendor", "Dravik Quarvo GmbH");
    parameter_ = device.createSub("Parameter");
    parameter_->setString("Interface", "USB");
    parameter_->setString("Data Link Layer USB", testenv::libraryPath("linkusb.so"));
    parameter_->setString("BC", "42");
    parameter_->setDword("USB Device", 3);
    parameter_->setString("Firmware", makeFirmware(dir_.file("fw.h86"), "2.10"));
    api_.emplace();
  }
  void TearDown() override {
    api_.reset();
    box_.reset();
  }

  boxsim::UsbBox& plug(boxsim::UsbBoxConfig c) {
    box_ = std::make_unique<boxsim::UsbBox>(bus_, c);
    EXPECT_TRUE(box_->plug());
    return *box_;
  }

  std::string bus_;
  std::optional<plat::reg::Key> parameter_;
  std::optional<testenv::J2534Client> api_;
  std::unique_ptr<boxsim::UsbBox> box_;
};

TEST_F(J2534OverUsb, OpenDownloadsRunsDeviceCommandsAndCloses) {
  auto& box = plug({.productId = 3, .serial = "123456"});  // the loader runs
  uint32_t id = 0;
  ASSERT_EQ(api_->Open(nullptr, &id), 0) << api_->lastError();
  EXPECT_EQ(box.runningVersion(), "2.10");
  char fw[80], dll[80], apiVersion[80];
  EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), 0);
  EXPECT_STREQ(fw, "2.10");
  uint32_t mv = 0;
  EXPECT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), 0);
  EXPECT_EQ(mv, 12600u);
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(J2534OverUsb, UnpluggedBoxIsNotConnectedFromThenOn) {
  plug({.productId = 3, .runningVersion = "2.10"});
  uint32_t id = 0;
  ASSERT_EQ(api_->Open("USB123456", &id), 0) << api_->lastError();
  uint32_t channel = 0;
  ASSERT_EQ(api_->Connect(id, CAN, 0, 500000, &channel), 0) << api_->lastError();
  uint32_t mv = 0;
  ASSERT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), 0);
  box_->unplug();
  const auto start = std::chrono::steady_clock::now();
  // The channel write that finds the box gone says so, and from then on every
  // call on the device fails the same way; none hangs.
  PASSTHRU_MSG msg{};
  msg.ProtocolID = CAN;
  msg.DataSize = 5;
  uint32_t count = 1;
  EXPECT_EQ(api_->WriteMsgs(channel, &msg, &count, 0), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(count, 0u);
  // (The receive thread may see the removal first; the export frame then
  // says so before the channel tries the link.)
  EXPECT_NE(api_->lastError().find("Device not connected"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), int32_t(ERR_DEVICE_NOT_CONNECTED)) << i;
  }
  EXPECT_EQ(api_->Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr),
            int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // no hang
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(J2534OverUsb, TooOldTesselLoaderFailsTheOpen) {
  plug({.productId = 4, .loaderMinor = 2});
  parameter_->removeValue("USB Device");
  parameter_->setBinary("USB Devices", {4, 0, 0, 0});
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(api_->lastError(), "Device Bootloader have to be updated!");
}

// A box this user has no permission for (no udev rule): the open says so
// and names the rule, instead of a bare "CreateFile() failed" or, with
// AUTOMATIC, a quiet fall-back to the serial link.
TEST_F(J2534OverUsb, BoxWithoutPermissionIsNamedInTheOpenError) {
  plug({.productId = 3, .serial = "123456", .hostDenied = true});
  parameter_->setString("Data Link Layer RS232", testenv::libraryPath("linkserial.so"));
  parameter_->setDword("ComPort", 9);  // nothing there: a fall-back would fail differently
  const std::string expected =
      "No permission for the USB box: install the udev rule 70-quarvo.rules";
  struct Case {
    const char* interface;
    const char* name;
    int32_t code;
  } cases[] = {{"USB", nullptr, ERR_DEVICE_NOT_CONNECTED},
               {"USB", "USB123456", ERR_DEVICE_NOT_CONNECTED},
               {"AUTOMATIC", nullptr, ERR_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface) + " " + (c.name ? c.name : "(no name)"));
    parameter_->setString("Interface", c.interface);
    uint32_t id = 0;
    EXPECT_EQ(api_->Open(c.name, &id), c.code);
    EXPECT_EQ(api_->lastError(), expected);
  }
}

}  // namespace
