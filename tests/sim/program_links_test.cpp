// The boxsim program as a user runs it, in its own process, serving one box
// on TCP, one on the simulated USB bus and one on a virtual serial port: an
// application talks to the same vehicle through each link (passthru32.so
// with linknet.so, linkusb.so and linkserial.so), an ISO 15765 exchange on
// CAN and a K-line exchange after a fast initialisation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/J2534Client.h"
#include "support/LinkSerialFixture.h"
#include "support/Messages.h"

namespace {

using testenv::Bytes;
using testenv::dataOf;
using testenv::msgOf;

class ProgramLinks : public serialtest::SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    bus_ = dir_.file("bus");
    std::filesystem::create_directory(bus_);
    ::setenv("QUARVO_SIMBUS_DIR", bus_.c_str(), 1);
  }

  // One device key reaching the box over each link; PassThruOpen's name
  // picks the link ("DEFAULT": network, "USB", "COM7").
  void deviceKey(uint16_t tcpPort) {
    parameter_->setString("Interface", "DEFAULT");
    parameter_->setString("BC", "42");
    parameter_->setString("Data Link Layer", testenv::libraryPath("linknet.so"));
    parameter_->setString("IP Address", "127.0.0.1");
    parameter_->setDword("Tk Port", tcpPort);
    parameter_->setString("Data Link Layer USB", testenv::libraryPath("linkusb.so"));
    parameter_->setDword("USB Device", 3);
    parameter_->setString("Data Link Layer RS232", testenv::libraryPath("linkserial.so"));
  }

  std::optional<PASSTHRU_MSG> readUntil(testenv::J2534Client& api, uint32_t ch, const Bytes& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      PASSTHRU_MSG m{};
      uint32_t n = 1;
      api.ReadMsgs(ch, &m, &n, 50);
      if (n == 1 && (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && dataOf(m) == want) return m;
    }
    return std::nullopt;
  }

  // A blocking write polls the box for the message's status. Over the serial
  // link a poll that waits to go out while the box starts a frame of its own
  // is dropped (the box has the line) and goes again after the link's 1.5 s
  // ACK wait: the time-out covers one such repeat.
  static constexpr uint32_t kBlockingWriteMs = 5000;

  // ISO 15765 on CAN: the engine unit's VIN, a segmented answer.
  void isoExchange(testenv::J2534Client& api, uint32_t device) {
    uint32_t ch = 0;
    ASSERT_EQ(api.Connect(device, ISO15765, 0, 500000, &ch), 0) << api.lastError();
    PASSTHRU_MSG mask = msgOf(ISO15765, 0, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = msgOf(ISO15765, 0, {0, 0, 0x07, 0xE8});
    PASSTHRU_MSG flow = msgOf(ISO15765, 0, {0, 0, 0x07, 0xE0});
    uint32_t filter = 0;
    ASSERT_EQ(api.StartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter), 0)
        << api.lastError();
    PASSTHRU_MSG request = msgOf(ISO15765, 0, {0, 0, 0x07, 0xE0, 0x22, 0xF1, 0x90});
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(ch, &request, &n, kBlockingWriteMs), 0) << api.lastError();
    Bytes vin{0, 0, 0x07, 0xE8, 0x62, 0xF1, 0x90};
    const std::string text = "QZV1SIM0000000001";
    vin.insert(vin.end(), text.begin(), text.end());
    EXPECT_TRUE(readUntil(api, ch, vin)) << "no VIN";
    EXPECT_EQ(api.Disconnect(ch), 0);
  }

  // ISO 14230 on the K-line: fast initialisation, then an OBD request.
  void kLineExchange(testenv::J2534Client& api, uint32_t device) {
    uint32_t ch = 0;
    ASSERT_EQ(api.Connect(device, ISO14230, 0, 10400, &ch), 0) << api.lastError();
    PASSTHRU_MSG mask = msgOf(ISO14230, 0, {0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = msgOf(ISO14230, 0, {0x84, 0xF1, 0x10});
    uint32_t filter = 0;
    ASSERT_EQ(api.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0)
        << api.lastError();
    PASSTHRU_MSG start = msgOf(ISO14230, 0, {0xC1, 0x33, 0xF1, 0x81});
    PASSTHRU_MSG out{};
    ASSERT_EQ(api.Ioctl(ch, FAST_INIT, &start, &out), 0) << api.lastError();
    EXPECT_EQ(dataOf(out), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
    PASSTHRU_MSG request = msgOf(ISO14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0C});
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(ch, &request, &n, kBlockingWriteMs), 0) << api.lastError();
    EXPECT_TRUE(readUntil(api, ch, {0x84, 0xF1, 0x10, 0x41, 0x0C, 0x0C, 0x80})) << "no engine speed";
    EXPECT_EQ(api.Disconnect(ch), 0);
  }

  std::string bus_;
};

TEST_F(ProgramLinks, OneVehicleBehindTcpUsbAndSerial) {
  const std::string socket = dir_.file("box.sock");
  testenv::ChildProcess sim({testenv::buildDir() + "/bin/boxsim", "--duration", "0", "--usb", bus_,
                             "--usb-product", "3", "--usb-running", "2.05", "--serial", socket});
  ASSERT_TRUE(sim.started());
  std::string port, usb, serial;
  ASSERT_TRUE(sim.readLine(&port, 10000));
  ASSERT_TRUE(sim.readLine(&usb, 10000));
  ASSERT_TRUE(sim.readLine(&serial, 10000));
  EXPECT_EQ(usb, "usb " + bus_ + " product 3");
  EXPECT_EQ(serial, "serial " + socket);
  comEntry(kCom, socket);
  deviceKey(static_cast<uint16_t>(std::stoul(port)));

  for (const char* link : {"DEFAULT", "USB", "COM7"}) {
    SCOPED_TRACE(link);
    testenv::J2534Client api;
    uint32_t device = 0;
    ASSERT_EQ(api.Open(link, &device), 0) << api.lastError();
    isoExchange(api, device);
    kLineExchange(api, device);
    EXPECT_EQ(api.Close(device), 0);
  }
}

// A vehicle fault from the command line: the engine unit falls silent, the
// transmission unit on the same bus still answers.
TEST_F(ProgramLinks, VehicleFaultFromTheCommandLine) {
  testenv::ChildProcess sim({testenv::buildDir() + "/bin/boxsim", "--duration", "0", "--fault", "silent:engine"});
  std::string port;
  ASSERT_TRUE(sim.readLine(&port, 10000));
  deviceKey(static_cast<uint16_t>(std::stoul(port)));
  testenv::J2534Client api;
  uint32_t device = 0;
  ASSERT_EQ(api.Open("DEFAULT", &device), 0) << api.lastError();
  uint32_t ch = 0;
  ASSERT_EQ(api.Connect(device, CAN, 0, 500000, &ch), 0) << api.lastError();
  PASSTHRU_MSG mask = msgOf(CAN, 0, {0xFF, 0xFF, 0xFF, 0xF0});
  PASSTHRU_MSG pattern = msgOf(CAN, 0, {0, 0, 0x07, 0xE0});
  uint32_t filter = 0;
  ASSERT_EQ(api.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0) << api.lastError();
  PASSTHRU_MSG request = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  uint32_t n = 1;
  ASSERT_EQ(api.WriteMsgs(ch, &request, &n, 1000), 0) << api.lastError();
  EXPECT_TRUE(readUntil(api, ch, {0, 0, 0x07, 0xE9, 0x03, 0x41, 0x0D, 0x32, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_FALSE(readUntil(api, ch, {0, 0, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x32, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(api.Close(device), 0);
}

// The link faults of the command line reach the boxes of every transport,
// and a "fault" line appended to the control file changes them while the
// program runs: the box falls silent (a question gets no answer), then
// "fault clear" makes it answer again.
TEST_F(ProgramLinks, LinkFaultsReachEveryTransportAndChangeWhileRunning) {
  const std::string socket = dir_.file("box.sock");
  const std::string control = dir_.file("control");
  std::ofstream(control).close();
  testenv::ChildProcess sim({testenv::buildDir() + "/bin/boxsim", "--duration", "0", "--usb", bus_,
                             "--usb-product", "3", "--usb-running", "2.05", "--serial", socket,
                             "--control", control});
  ASSERT_TRUE(sim.started());
  std::string port, usb, serial;
  ASSERT_TRUE(sim.readLine(&port, 10000));
  ASSERT_TRUE(sim.readLine(&usb, 10000));
  ASSERT_TRUE(sim.readLine(&serial, 10000));
  comEntry(kCom, socket);
  deviceKey(static_cast<uint16_t>(std::stoul(port)));
  auto command = [&](const char* line) { std::ofstream(control, std::ios::app) << line << "\n"; };

  for (const char* link : {"DEFAULT", "USB", "COM7"}) {
    SCOPED_TRACE(link);
    testenv::J2534Client api;
    uint32_t device = 0;
    ASSERT_EQ(api.Open(link, &device), 0) << api.lastError();
    // The battery voltage: a question that leaves nothing behind in the box.
    auto vbatt = [&] {
      uint32_t mv = 0;
      return api.Ioctl(device, READ_VBATT, nullptr, &mv);
    };
    // Polled: the program reads the control file a few times a second.
    auto until = [&](auto done) {
      int32_t r = 0;
      for (int i = 0; i < 50; ++i) {
        if (done(r = vbatt())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return r;
    };
    command("fault --silent");
    EXPECT_EQ(until([](int32_t r) { return r != 0; }), int32_t(ERR_TIMEOUT)) << api.lastError();
    command("fault clear");
    EXPECT_EQ(until([](int32_t r) { return r == 0; }), 0) << api.lastError();
    EXPECT_EQ(api.Close(device), 0);
  }
}

}  // namespace
