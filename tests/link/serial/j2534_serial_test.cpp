// passthru32.so over linkserial.so to a simulated box on RS-232: the open
// downloads the firmware through the bootstrap stages, device commands run
// through the block protocol, the close releases the port. Once over a
// virtual port (with modem lines), once over a pty through plain termios.
#include <gtest/gtest.h>

#include "support/LinkSerialFixture.h"
#include "can/can_firmware.h"
#include "support/J2534Client.h"
#include "platform/serial.h"

namespace {

class J2534Serial : public serialtest::SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    parameter_->setString("Interface", "RS232");
    parameter_->setString("Data Link Layer RS232", testenv::libraryPath("linkserial.so"));
    parameter_->setString("BC", "42");
    api_ = std::make_unique<testenv::J2534Client>();
  }
  void TearDown() override {
    api_.reset();
    SerialTest::TearDown();
  }

  void openQueryClose(const char* name) {
    uint32_t id = 0;
    ASSERT_EQ(api_->Open(name, &id), 0) << api_->lastError() << "\n" << flushedTrace();
    char fw[80] = "", dll[80], apiVersion[80];
    EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), 0);
    EXPECT_STREQ(fw, "2.05");
    uint32_t mv = 0;
    EXPECT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), 0);
    EXPECT_EQ(mv, 12600u);
    EXPECT_EQ(api_->Close(id), 0);
  }

  std::unique_ptr<testenv::J2534Client> api_;
};

TEST_F(J2534Serial, OpenDownloadsTheFirmwareOverAVirtualPort) {
  auto& box = startBox();
  openQueryClose("COM7");
  EXPECT_EQ(box.ramDownloads(), 1u);
  EXPECT_EQ(box.runningVersion(), "2.05");
  // The close released the port.
  plat::serial::Port again;
  EXPECT_TRUE(again.open(kCom).ok());
}

// A diagnostic exchange on the vehicle's CAN bus with every frame carried by
// the block protocol: connect, filter, request, the unit's answer, close.
TEST_F(J2534Serial, CanExchangeOverTheSerialLink) {
  auto& box = startBox();
  boxsim::can::CanFirmware can([] { return uint8_t{42}; });
  box.box().setEngineFactory([&can](const boxsim::ChannelInfo& info, boxsim::BoxOutput& out,
                                    uint8_t* result) { return can.makeEngine(info, out, result); });
  uint32_t id = 0;
  ASSERT_EQ(api_->Open("COM7", &id), 0) << api_->lastError();
  uint32_t channel = 0;
  ASSERT_EQ(api_->Connect(id, CAN, 0, 500000, &channel), 0) << api_->lastError();

  auto message = [](std::initializer_list<uint8_t> bytes) {
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN;
    for (uint8_t b : bytes) m.Data[m.DataSize++] = b;
    return m;
  };
  PASSTHRU_MSG mask = message({0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = message({0x00, 0x00, 0x07, 0xE8});
  uint32_t filter = 0;
  ASSERT_EQ(api_->StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0)
      << api_->lastError();
  // OBD service 01 PID 0D (vehicle speed) to the engine unit.
  PASSTHRU_MSG request = message({0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  uint32_t n = 1;
  // The blocking write polls the box for the frame's status. When the box
  // starts a frame of its own (here: a vehicle message) while a poll waits
  // to go out, the box has the line and the poll is dropped; it goes again
  // after the link's 1.5 s ACK wait. The time-out covers one such repeat.
  ASSERT_EQ(api_->WriteMsgs(channel, &request, &n, 5000), 0) << api_->lastError() << "\n" << flushedTrace();

  PASSTHRU_MSG answer{};
  n = 1;
  ASSERT_EQ(api_->ReadMsgs(channel, &answer, &n, 3000), 0) << api_->lastError();
  ASSERT_EQ(n, 1u);
  ASSERT_GE(answer.DataSize, 7u);
  EXPECT_EQ(answer.Data[3], 0xE8);
  EXPECT_EQ(answer.Data[5], 0x41);
  EXPECT_EQ(answer.Data[6], 0x0D);

  EXPECT_EQ(api_->Disconnect(channel), 0);
  EXPECT_EQ(api_->Close(id), 0);
  box.box().setEngineFactory(nullptr);
}

TEST_F(J2534Serial, OpenOverAPtyWithoutModemLines) {
  // A pty carries no DTR/RTS, so the box cannot be reset into its loader:
  // it already runs the firmware of the file.
  boxsim::SerialBoxConfig config;
  config.flashVersion = "2.05";
  box_ = std::make_unique<boxsim::SerialBox>(boxsim::BoxConfig{}, config);
  std::string error;
  ASSERT_TRUE(box_->servePty(&error)) << error;
  comEntry(8, box_->path());
  parameter_->setDword("ComPort", 8);
  openQueryClose("COM8");
  EXPECT_EQ(box_->ramDownloads(), 0u);
}

TEST_F(J2534Serial, DeadBoxFailsTheOpen) {
  auto& box = startBox();
  box.setSilent(true);
  uint32_t id = 0;
  EXPECT_EQ(api_->Open("COM7", &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_NE(flushedTrace().find("Init from data link layer returned with -14"), std::string::npos);
}

}  // namespace
