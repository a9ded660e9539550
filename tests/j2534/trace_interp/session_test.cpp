// A fixed application session (open, connect CAN, a filter, a request, its
// answer, IOCTLs, failing calls, disconnect, close) through passthru32.so,
// linknet.so and the box simulator on loopback, traced in symbolic and in
// values mode and compared line by line with the expected traces kept next
// to this file. Time stamps, the build date and source locations are masked.
//
// After a deliberate change of the trace, QUARVO_UPDATE_EXPECTED=1 rewrites
// the expected files from the run instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boxsim/simulator.h"
#include "support/SimDeviceTest.h"

namespace {

constexpr const char* kTraceKey = "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver";

PASSTHRU_MSG canMessage(std::initializer_list<uint8_t> data) {
  PASSTHRU_MSG msg{};
  msg.ProtocolID = CAN;
  msg.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), msg.Data);
  return msg;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The trace lines, prefix included, with what changes from run to run
// masked.
std::vector<std::string> maskedLines(const std::string& trace) {
  static const std::regex kBuild(R"(DLL Build: .*)");
  static const std::regex kThread(R"(ThreadRxDivider 0x[0-9A-F]+ +\d+)");
  static const std::regex kTimestamp(R"((->Timestamp +=) \d+)");
  static const std::regex kLocation(R"(^(J2534: )\S*?([A-Za-z0-9_]+\.(cpp|h))\(\d+\): error:)");
  std::vector<std::string> lines;
  for (std::string line : splitLines(trace)) {
    line = std::regex_replace(line, kBuild, "DLL Build: <date> <time>");
    line = std::regex_replace(line, kThread, "ThreadRxDivider <thread>");
    line = std::regex_replace(line, kTimestamp, "$1 <time>");
    line = std::regex_replace(line, kLocation, "$1$2(<line>): error:");
    lines.push_back(line);
  }
  return lines;
}

class Session : public testenv::SimDeviceTest {
 protected:
  void SetUp() override {
    // Only the J2534 library's own lines, not those of the link library.
    ::setenv("QUARVO_TRACE_FILTER", "0x10000", 1);
    SimDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startBox());
  }

  void traceLevel(uint32_t level) { machineKey(kTraceKey).setDword("Dbg Level", level); }

  // The session; every call's result is checked so a changed behaviour shows
  // as itself, not only as a changed trace.
  void runSession() {
    auto& a = *api_;
    uint32_t device = 0;
    ASSERT_EQ(a.Open(nullptr, &device), 0) << a.lastError();
    uint32_t channel = 0;
    ASSERT_EQ(a.Connect(device, CAN, 0, 500000, &channel), 0) << a.lastError();

    PASSTHRU_MSG mask = canMessage({0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = canMessage({0x00, 0x00, 0x07, 0xE8});
    uint32_t filter = 0;
    EXPECT_EQ(a.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), 0);

    // Engine speed, asked of the engine unit physically.
    PASSTHRU_MSG request = canMessage({0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x0D, 0x00, 0x00,
                                       0x00, 0x00, 0x00});
    uint32_t count = 1;
    EXPECT_EQ(a.WriteMsgs(channel, &request, &count, 100), 0) << a.lastError();
    PASSTHRU_MSG answer[2]{};
    count = 1;
    EXPECT_EQ(a.ReadMsgs(channel, answer, &count, 1000), 0) << a.lastError();
    EXPECT_EQ(count, 1u);

    SCONFIG configs[] = {{LOOPBACK, 0}, {DATA_RATE, 500000}};
    SCONFIG_LIST list{2, configs};
    EXPECT_EQ(a.Ioctl(channel, SET_CONFIG, &list, nullptr), 0) << a.lastError();
    uint32_t millivolts = 0;
    EXPECT_EQ(a.Ioctl(device, READ_VBATT, nullptr, &millivolts), 0);

    EXPECT_EQ(a.StopMsgFilter(channel, 7), int32_t(ERR_INVALID_FILTER_ID));
    EXPECT_EQ(a.ReadMsgs(channel | 0x00F00000, answer, &count, 0), int32_t(ERR_INVALID_CHANNEL_ID));
    EXPECT_EQ(a.StopMsgFilter(channel, filter), 0);
    EXPECT_EQ(a.Disconnect(channel), 0);
    // The name map forgot the channel; the device is still named.
    EXPECT_EQ(a.Disconnect(channel), int32_t(ERR_INVALID_CHANNEL_ID));
    EXPECT_EQ(a.SetProgrammingVoltage(device, 12, 1000), int32_t(ERR_NOT_SUPPORTED));
    EXPECT_EQ(a.Close(device), 0);
  }

  void compareWith(const std::string& expectedName) {
    std::vector<std::string> actual = maskedLines(flushedTrace());
    std::string path = std::string(TRACE_INTERP_DIR) + "/" + expectedName;
    const char* update = std::getenv("QUARVO_UPDATE_EXPECTED");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream out(path);
      for (const std::string& line : actual) out << line << "\n";
      return;
    }
    std::vector<std::string> expected = splitLines(testenv::readFile(path));
    ASSERT_FALSE(expected.empty()) << "missing " << path;
    for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
      std::string want = i < expected.size() ? expected[i] : "<end of trace>";
      std::string got = i < actual.size() ? actual[i] : "<end of trace>";
      ASSERT_EQ(got, want) << "line " << i + 1 << " of " << expectedName;
    }
  }
};

TEST_F(Session, SymbolicTrace) {
  traceLevel(0xC000001F);
  runSession();
  compareWith("session_symbolic.trace");
}

TEST_F(Session, ValuesTrace) {
  traceLevel(0x8000001F);
  runSession();
  compareWith("session_values.trace");
}

// Reads traced symbolically, nothing of the writes, and four data bytes.
TEST_F(Session, OnlyTheReadsDataBit) {
  traceLevel(0xC0000002);
  machineKey(kTraceKey).setDword("Dbg Data Num", 4);
  runSession();
  std::string trace = flushedTrace();
  EXPECT_NE(trace.find("** PassThruWriteMsgs:          DISABLED      **"), std::string::npos);
  EXPECT_EQ(trace.find("PassThruWriteMsgs :"), std::string::npos);
  EXPECT_EQ(trace.find("PassThruStartMsgFilter :"), std::string::npos);
  EXPECT_EQ(trace.find("PassThruIoctl : IoctlID"), std::string::npos);
  EXPECT_NE(trace.find("J2534: PassThruReadMsgs : ChannelID            = 0x00000001 (CAN)\n"),
            std::string::npos);
  EXPECT_NE(trace.find("J2534: PassThruReadMsgs pMsgCurrent->Data :\n"
                       "J2534:         00 00 07 E8 \n"),
            std::string::npos);
  EXPECT_EQ(trace.find("03 41 0D"), std::string::npos);
  // Exports without a data bit trace whenever tracing is on.
  EXPECT_NE(trace.find("J2534: PassThruDisconnect : return = STATUS_NOERROR\n"), std::string::npos);
}

// With tracing off the exports write no argument, result or data line; what
// stays is the short settings banner, the device's progress lines and the
// error lines.
TEST_F(Session, TracingOffWritesNoExportLines) {
  traceLevel(0x4000001F);
  runSession();
  std::string trace = flushedTrace();
  EXPECT_NE(trace.find("** Debugging:                  DISABLED      **"), std::string::npos);
  EXPECT_NE(trace.find("error: 16: ERR_INVALID_FILTER_ID"), std::string::npos);
  for (const std::string& line : maskedLines(trace)) {
    EXPECT_EQ(line.find("PassThru"), std::string::npos) << line;
    EXPECT_EQ(line.find("DLL "), std::string::npos) << line;
  }
}

}  // namespace
