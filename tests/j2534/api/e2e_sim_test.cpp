// End to end: passthru32.so loaded like an application loads it, linknet.so
// as the data link layer of a network device, and the box simulator on a
// loopback TCP port.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/ChildProcess.h"
#include "support/SimDeviceTest.h"

namespace {

class EndToEnd : public testenv::SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startBox());
  }
};

TEST_F(EndToEnd, OpenQueryAndClose) {
  parameter().setDword("VBATT Offset", 150);
  parameter().setString("Serialnumber", "12345678");
  uint32_t id = open();
  ASSERT_EQ(id, 0x10000u);
  auto& a = *api_;

  char fw[80], dll[80], apiVersion[80];
  EXPECT_EQ(a.ReadVersion(id, fw, dll, apiVersion), 0);
  EXPECT_STREQ(fw, "1.00 SIM");
  EXPECT_STREQ(dll, "2.9.0.0");

  uint32_t mv = 0;
  EXPECT_EQ(a.Ioctl(id, READ_VBATT, nullptr, &mv), 0);
  EXPECT_EQ(mv, 12600u + 150u);

  char text[80];
  struct Item {
    uint32_t item;
    const char* text;
  };
  for (Item i : {Item{0, "12345678"}, Item{4, "DEFAULT"}}) {
    EXPECT_EQ(a.Ioctl(id, GET_HARDWARE_INFO, &i.item, text), 0) << i.item;
    EXPECT_STREQ(text, i.text);
  }

  EXPECT_EQ(a.SetProgrammingVoltage(id, 12, 12345), 0);
  EXPECT_EQ(sim_->box().programmingPin(), 12u);
  EXPECT_EQ(a.Ioctl(id, READ_PROG_VOLTAGE, nullptr, &mv), 0);
  EXPECT_EQ(mv, 12300u);
  EXPECT_EQ(a.SetProgrammingVoltage(id, 13, 8000), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(a.SetProgrammingVoltage(id, 12, VOLTAGE_OFF), 0);

  std::vector<uint8_t> out(4128);
  uint32_t test = 1;
  EXPECT_EQ(a.Ioctl(id, SELFTEST, &test, out.data()), 0);
  EXPECT_EQ(a.Close(id), 0);
}

// The J2534 library and the link library it loads read the same hive: one
// open parses it once in the process (seen both by the registry's count and
// by the opens of the file), and a change of the file is parsed again.
TEST_F(EndToEnd, OneOpenParsesTheHiveOnce) {
  const std::string hive = plat::reg::hivePath(plat::reg::Root::LocalMachine);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_OPEN), 0);
  auto hiveOpens = [&] {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && std::strcmp(e->name, "machine.reg") == 0) ++opens;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return opens;
  };
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "after a change" : "first open");
    if (changed) parameter().setDword("VBATT Offset", 10);
    // A hive changed within the last 50 ms is parsed at every read (its file
    // times cannot yet tell a second change apart).
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    hiveOpens();
    const uint64_t before = plat::reg::hiveParses();
    const uint32_t id = open();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(hiveOpens(), 1);
    EXPECT_EQ(plat::reg::hiveParses() - before, 1u);
    EXPECT_EQ(api_->Close(id), 0);
  }
  close(watch);
}

TEST_F(EndToEnd, BoardNotListedIsNotConnected) {
  parameter().setString("BC", "22,32");
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_NE(flushedTrace().find("Board : 42, rev : 1"), std::string::npos);
}

TEST_F(EndToEnd, SilentBoxFailsTheOpenAndLeavesNothing) {
  sim_->faults().setSilent(true);
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  sim_->faults().setSilent(false);
  EXPECT_EQ(open(), 0x10000u);
}

// The box goes away mid-session: the command that finds the connection gone
// reports ERR_DEVICE_NOT_CONNECTED, and from then on every call on the device
// and its channels fails so at once, in the export frame, without touching
// the link; PassThruClose still closes.
TEST_F(EndToEnd, LostLinkMakesDeviceCommandsFail) {
  uint32_t id = open();
  auto& a = *api_;
  uint32_t channel = 0;
  ASSERT_EQ(a.Connect(id, CAN, 0, 500000, &channel), 0) << a.lastError();
  sim_->disconnectAll();
  uint32_t mv = 0;
  EXPECT_EQ(a.Ioctl(id, READ_VBATT, nullptr, &mv), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(a.lastError(), "Device not connected");

  PASSTHRU_MSG msg{};
  msg.ProtocolID = CAN;
  msg.DataSize = 5;
  uint32_t count = 1;
  uint32_t other = 0;
  char fw[80], dll[80], apiVersion[80];
  struct Call {
    const char* name;
    std::function<int32_t()> run;
  };
  const std::vector<Call> calls = {
      {"READ_VBATT", [&] { return a.Ioctl(id, READ_VBATT, nullptr, &mv); }},
      {"ReadVersion", [&] { return a.ReadVersion(id, fw, dll, apiVersion); }},
      {"SetProgrammingVoltage", [&] { return a.SetProgrammingVoltage(id, 12, 12000); }},
      {"Connect", [&] { return a.Connect(id, ISO15765, 0, 500000, &other); }},
      {"WriteMsgs", [&] { return count = 1, a.WriteMsgs(channel, &msg, &count, 0); }},
      {"ReadMsgs", [&] { return count = 1, a.ReadMsgs(channel, &msg, &count, 0); }},
      {"CLEAR_RX_BUFFER", [&] { return a.Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr); }},
      {"Disconnect", [&] { return a.Disconnect(channel); }},
  };
  for (const Call& call : calls) {
    EXPECT_EQ(call.run(), int32_t(ERR_DEVICE_NOT_CONNECTED)) << call.name;
  }
  // Each of them failed at the not-connected mark of the export frame (so
  // may the first READ_VBATT, when the receive thread saw the loss first).
  const std::string trace = flushedTrace();
  const std::regex markLine(R"(exports\.cpp\(\d+\): error: 8: Device not connected\n)");
  const auto marks = std::distance(std::sregex_iterator(trace.begin(), trace.end(), markLine),
                                   std::sregex_iterator());
  EXPECT_GE(marks, static_cast<long>(calls.size())) << trace;
  EXPECT_LE(marks, static_cast<long>(calls.size()) + 1) << trace;
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(EndToEnd, FirmwareFileVersionWhenTheBoxDoesNotAnswer) {
  std::string file = dir_.file("firmware.h86");
  {
    std::ofstream hex(file);
    hex << ":020000040000FA\n:00000001FF\n; Version 2.34_b\n";
  }
  parameter().setString("Firmware", file);
  uint32_t id = open();
  sim_->faults().setSilent(true);
  char fw[80] = "", dll[80], apiVersion[80];
  EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), 0);
  EXPECT_STREQ(fw, "2.34_b");
  sim_->faults().setSilent(false);
  EXPECT_EQ(api_->Close(id), 0);
}

}  // namespace

namespace {

// An application that ends without PassThruClose: the devices still open are
// closed before the link library's own clean-up runs, so the process exits
// normally instead of calling into a torn-down link library. The application
// is a program of its own, as a real one is; in a child of this test it
// would end with this test's simulator still running inside it.
TEST_F(EndToEnd, ExitWithDeviceStillOpenEndsCleanly) {
  testenv::ChildProcess app({testenv::buildDir() + "/bin/app_probe", "exit-open"});
  ASSERT_TRUE(app.started());
  std::string out;
  EXPECT_EQ(app.wait(30000, &out), 0) << out;
  EXPECT_EQ(out, "0 \n");
}

}  // namespace
