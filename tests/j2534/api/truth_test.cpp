// What the library tells the application under hostile arguments, with
// several threads and processes, and when the box dies or hangs: every
// answer true, every buffer the caller's and within its size. Through
// passthru32.so, linknet.so and the box simulator on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/simulator.h"
#include "support/J2534Fixture.h"

namespace {

// An address no process maps: reading through it would crash.
template <class T>
T* unreadable() {
  return reinterpret_cast<T*>(uintptr_t{0x10});
}

// The result code and first output line of `app_probe <args>`, run as a
// second application with this test's registry and trace settings.
std::string runProbe(const std::string& args) {
  const std::string command = testenv::buildDir() + "/bin/app_probe " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char line[256] = "";
  if (std::fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  const int status = pclose(pipe);
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text + " [exit " + std::to_string(WEXITSTATUS(status)) + "]";
}


using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A read that waits on another thread; its result once it returned.
class WaitingRead {
 public:
  WaitingRead(testenv::J2534Client& api, uint32_t channel, uint32_t timeoutMs)
      : thread_([this, &api, channel, timeoutMs] {
          PASSTHRU_MSG msg{};
          uint32_t n = 1;
          result_ = api.ReadMsgs(channel, &msg, &n, timeoutMs);
          count_ = n;
        }) {}
  ~WaitingRead() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins and returns the read's result; *ms says how long the join waited.
  int32_t result(int64_t* ms = nullptr) {
    const auto start = Clock::now();
    thread_.join();
    if (ms != nullptr) *ms = msSince(start);
    return result_;
  }
  uint32_t count() const { return count_; }

 private:
  std::atomic<int32_t> result_{-1};
  std::atomic<uint32_t> count_{99};
  std::thread thread_;
};

// A read waits far longer than any of these answers may take.
constexpr uint32_t kLongReadMs = 5000;
constexpr int64_t kWakeBoundMs = 2500;

class Truth : public J2534Test {
 protected:
  void SetUp() override {
    J2534Test::SetUp();
    boxsim::BoxConfig config;
    config.boardNumber = 32;  // with the second CAN controller
    config.traceInfoCode = 'T';
    config.traceInfoText = std::string(300, 'x');
    sim_ = std::make_unique<boxsim::Simulator>(config);
    const uint16_t port = sim_->startTcp("127.0.0.1", 0);
    ASSERT_NE(port, 0);
    auto device = machineKey(std::string(kRoot) + "Relay KV Net");
    device.setString("FunctionLibrary", "/opt/quarvo/passthru32.so");
    parameter_ = device.createSub("Parameter");
    parameter_->setString("Interface", "DEFAULT");
    parameter_->setString("Data Link Layer", testenv::libraryPath("linknet.so"));
    parameter_->setString("IP Address", "127.0.0.1");
    parameter_->setDword("Tk Port", port);
    parameter_->setString("BC", "32");
  }
  void TearDown() override {
    J2534Test::TearDown();
    sim_.reset();
  }

  static void enableTracing() {
    auto trace = machineKey("Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver");
    trace.setDword("Dbg Level", 0xC000001F);  // tracing, symbols, every data bit
    trace.setDword("Dbg Data Num", 16);
  }

  uint32_t connect(uint32_t device, uint32_t protocol, uint32_t baud = 500000) {
    uint32_t channel = 0;
    EXPECT_EQ(api_->Connect(device, protocol, 0, baud, &channel), 0) << api_->lastError();
    return channel;
  }

  void setConfig(uint32_t channel, uint32_t parameter, uint32_t value) {
    SCONFIG config{parameter, value};
    SCONFIG_LIST list{1, &config};
    EXPECT_EQ(api_->Ioctl(channel, SET_CONFIG, &list, nullptr), 0) << api_->lastError();
  }

  static PASSTHRU_MSG message(uint32_t protocol, std::vector<uint8_t> data) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::copy(data.begin(), data.end(), m.Data);
    return m;
  }

  int32_t write(uint32_t channel, PASSTHRU_MSG msg, uint32_t timeout) {
    uint32_t n = 1;
    return api_->WriteMsgs(channel, &msg, &n, timeout);
  }

  std::unique_ptr<boxsim::Simulator> sim_;
  std::optional<plat::reg::Key> parameter_;
};

// GET_TRACE_INFO hands out at most 79 characters and the terminator, however
// long the box's text: the caller's buffer has no size argument.
TEST_F(Truth, TraceInfoStaysInsideAnEightyByteBuffer) {
  const uint32_t id = open();
  std::vector<char> buffer(80 + 4200, '#');
  ASSERT_EQ(api_->Ioctl(id, GET_TRACE_INFO, nullptr, buffer.data()), 0) << api_->lastError();
  const std::string text(buffer.data());
  EXPECT_EQ(text.size(), 79u);
  EXPECT_EQ(text.substr(0, 3), "Txx");
  for (size_t i = 80; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
  EXPECT_EQ(api_->Close(id), 0);
}

// The same hostile arguments give the same answers with tracing off and on,
// never a crash; a failed read or write reports 0 messages, whatever the
// caller asked for.
TEST_F(Truth, HostileArgumentsAnswerAlikeWithTracingOffAndOn) {
  struct Case {
    const char* what;
    std::function<int32_t(uint32_t device, uint32_t can, uint32_t canPs, uint32_t kline)> run;
    int32_t expected;
  };
  SCONFIG one{DATA_RATE, 500000};
  PASSTHRU_MSG mask{}, pattern{}, msgs[64]{};
  mask.ProtocolID = pattern.ProtocolID = CAN;
  mask.DataSize = pattern.DataSize = 4;
  uint32_t id = 0, count = 0, out = 0;
  SBYTE_ARRAY keyBytes{2, reinterpret_cast<uint8_t*>(&out)};
  const Case cases[] = {
      {"FIVE_BAUD_INIT on CAN, input unreadable",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         SBYTE_ARRAY bad{1, unreadable<uint8_t>()};
         return api_->Ioctl(can, FIVE_BAUD_INIT, &bad, &keyBytes);
       },
       ERR_INVALID_IOCTL_ID},
      {"FIVE_BAUD_INIT on ISO9141 with 5 address bytes, unreadable",
       [&](uint32_t, uint32_t, uint32_t, uint32_t kline) {
         SBYTE_ARRAY bad{5, unreadable<uint8_t>()};
         return api_->Ioctl(kline, FIVE_BAUD_INIT, &bad, &keyBytes);
       },
       ERR_NOT_SUPPORTED},
      {"FAST_INIT on CAN, input unreadable",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         return api_->Ioctl(can, FAST_INIT, unreadable<PASSTHRU_MSG>(), nullptr);
       },
       ERR_INVALID_IOCTL_ID},
      {"K_LINE_MULTIPLEXER_CONTROL on CAN, input unreadable",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         return api_->Ioctl(can, K_LINE_MULTIPLEXER_CONTROL, unreadable<uint8_t>(), nullptr);
       },
       ERR_INVALID_IOCTL_ID},
      {"SET_CONFIG with 0xFFFFFFFF parameters",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         SCONFIG_LIST list{0xFFFFFFFF, &one};
         return api_->Ioctl(can, SET_CONFIG, &list, nullptr);
       },
       ERR_EXCEEDED_LIMIT},
      {"SET_CONFIG with 0xFFFFFFFF parameters on a channel without pins",
       [&](uint32_t, uint32_t, uint32_t canPs, uint32_t) {
         SCONFIG_LIST list{0xFFFFFFFF, &one};
         return api_->Ioctl(canPs, SET_CONFIG, &list, nullptr);
       },
       ERR_PIN_INVALID},
      {"pass filter with an unreadable flow-control message",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         return api_->StartMsgFilter(can, PASS_FILTER, &mask, &pattern,
                                     unreadable<PASSTHRU_MSG>(), &id);
       },
       ERR_INVALID_MSG},
      {"periodic message with interval 4, message unreadable",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         return api_->StartPeriodicMsg(can, unreadable<PASSTHRU_MSG>(), &id, 4);
       },
       ERR_INVALID_TIME_INTERVAL},
      {"write on a channel that does not exist, messages unreadable",
       [&](uint32_t device, uint32_t, uint32_t, uint32_t) {
         count = 5;
         const int32_t r = api_->WriteMsgs(device | 0x77, unreadable<PASSTHRU_MSG>(), &count, 0);
         return count == 0 ? r : -1;
       },
       ERR_INVALID_CHANNEL_ID},
      {"read of 64 on a channel that does not exist",
       [&](uint32_t device, uint32_t, uint32_t, uint32_t) {
         count = 64;
         const int32_t r = api_->ReadMsgs(device | 0x77, msgs, &count, 0);
         return count == 0 ? r : -1;
       },
       ERR_INVALID_CHANNEL_ID},
      {"read of 64 without a message array",
       [&](uint32_t, uint32_t can, uint32_t, uint32_t) {
         count = 64;
         const int32_t r = api_->ReadMsgs(can, nullptr, &count, 0);
         return count == 0 ? r : -1;
       },
       ERR_NULL_PARAMETER},
      {"write of 5 on a channel without pins",
       [&](uint32_t, uint32_t, uint32_t canPs, uint32_t) {
         count = 5;
         for (PASSTHRU_MSG& m : msgs) m.ProtocolID = CAN_PS;
         const int32_t r = api_->WriteMsgs(canPs, msgs, &count, 0);
         return count == 0 ? r : -1;
       },
       ERR_PIN_INVALID},
  };

  std::vector<int32_t> results[2];
  for (int traced = 0; traced < 2; ++traced) {
    if (traced) enableTracing();
    const uint32_t device = open();
    const uint32_t can = connect(device, CAN);
    const uint32_t canPs = connect(device, CAN_PS);
    const uint32_t kline = connect(device, ISO9141, 10400);
    for (const Case& c : cases) {
      results[traced].push_back(c.run(device, can, canPs, kline));
      EXPECT_EQ(results[traced].back(), c.expected) << c.what << (traced ? " (traced)" : "");
    }
    EXPECT_EQ(api_->Close(device), 0);
  }
  EXPECT_EQ(results[0], results[1]);
  // A failed read hands out no record, so the trace shows none.
  EXPECT_EQ(flushedTrace().find("pMsgCurrent->"), std::string::npos);
}

// An application that ends without PassThruClose: its devices are closed
// (receive thread stopped) before any link library cleans up, so the receive
// thread never waits on a descriptor the link library already closed.
TEST_F(Truth, ExitWithADeviceStillOpenStopsTheReceiveThreadFirst) {
  enableTracing();
  EXPECT_EQ(runProbe("exit-open"), "0  [exit 0]");
  const std::string trace = flushedTrace();
  EXPECT_NE(trace.find("ThreadRxDivider end"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("WaitForMultipleObjects failed"), std::string::npos) << trace;
}

// The box goes away while a thread only reads: the read wakes and says
// so, and so does every later call on the device.
TEST_F(Truth, LostBoxWakesAReaderAndEveryLaterCallSaysSo) {
  const uint32_t id = open();
  const uint32_t can = connect(id, CAN);
  WaitingRead reader(*api_, can, kLongReadMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim_->disconnectAll();
  int64_t waited = 0;
  EXPECT_EQ(reader.result(&waited), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_LT(waited, kWakeBoundMs);
  EXPECT_EQ(reader.count(), 0u);
  EXPECT_NE(api_->lastError(), "");
  PASSTHRU_MSG msg{};
  uint32_t n = 1;
  EXPECT_EQ(api_->ReadMsgs(can, &msg, &n, 0), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(api_->lastError(), "Device not connected");
  uint32_t mv = 0;
  EXPECT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(api_->Close(id), 0);
}

// A device that is open is refused to a second open, in this process and
// in another one, and stays the first one's; a holder that dies frees it.
TEST_F(Truth, SecondOpenOfAnOpenDeviceIsRefused) {
  const uint32_t id = open();
  uint32_t second = 0;
  EXPECT_EQ(api_->Open(nullptr, &second), int32_t(ERR_DEVICE_IN_USE));
  EXPECT_EQ(api_->lastError(), "Device \"Relay KV Net\" is already open");
  EXPECT_EQ(runProbe("open"), "14 Device \"Relay KV Net\" is already open [exit 0]");
  uint32_t mv = 0;
  EXPECT_EQ(api_->Ioctl(id, READ_VBATT, nullptr, &mv), 0) << api_->lastError();
  EXPECT_EQ(api_->Close(id), 0);

  const std::string release = dir_.file("release");
  const std::string command = testenv::buildDir() + "/bin/app_probe hold " + release;
  FILE* holder = popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[128] = "";
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "0 \n");
  EXPECT_EQ(api_->Open(nullptr, &second), int32_t(ERR_DEVICE_IN_USE));
  std::ofstream(release).put('x');
  pclose(holder);  // the holder killed itself without closing
  EXPECT_EQ(api_->Close(open()), 0);
}

// A start the box refuses because another channel holds the controller or
// the pins never stops that other channel.
TEST_F(Truth, RefusedConnectLeavesTheRunningChannelAlone) {
  struct Pair {
    uint32_t running, refused, baud;
  };
  // (The simulated box of board 32 gives ISO9141_PS the second K-line, so
  // ISO9141 next to it is no refusal there.)
  const Pair pairs[] = {{CAN_PS, CAN, 500000},
                        {ISO15765_PS, ISO15765, 500000},
                        {J1850PWM_PS, J1850PWM, 41600},
                        {J1850VPW_PS, J1850VPW, 10400},
                        {SCI_A_ENGINE, J2610_PS, 7812}};
  const uint32_t id = open();
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << "running 0x" << std::hex << p.running << ", refused 0x"
                                    << p.refused);
    const uint32_t running = connect(id, p.running, p.baud);
    const auto handles = sim_->box().startedHandles();
    uint32_t channel = 0;
    EXPECT_EQ(api_->Connect(id, p.refused, 0, p.baud, &channel), int32_t(ERR_DEVICE_IN_USE));
    EXPECT_EQ(sim_->box().startedHandles(), handles);
    EXPECT_EQ(api_->Disconnect(running), 0);
  }
  EXPECT_EQ(api_->Close(id), 0);
}

// Disconnect and Close on another thread wake a reader at once; the
// protocol stops at once, so connecting again works straight away.
TEST_F(Truth, DisconnectWakesAReaderAndStopsTheProtocolAtOnce) {
  const uint32_t id = open();
  for (int round = 0; round < 1000; ++round) {
    const uint32_t can = connect(id, CAN);
    WaitingRead reader(*api_, can, kLongReadMs);
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
    ASSERT_EQ(api_->Disconnect(can), 0) << "round " << round;
    int64_t waited = 0;
    ASSERT_EQ(reader.result(&waited), int32_t(ERR_INVALID_CHANNEL_ID)) << "round " << round;
    ASSERT_LT(waited, kWakeBoundMs) << "round " << round;
  }
  EXPECT_EQ(api_->Close(id), 0);
}

// Close races every reader of the device: several channels with several
// readers each, started one after another, so that one close meets readers
// still on their way into ReadMsgs and others already waiting. 200 opens
// give 3,200 reader/close races; every reader must wake at once.
TEST_F(Truth, CloseWakesEveryReader) {
  const uint32_t protocols[] = {CAN, ISO15765, J1850VPW, ISO9141};
  const uint32_t bauds[] = {500000, 500000, 10400, 10400};
  constexpr int kReadersPerChannel = 4;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t id = open();
    std::vector<std::unique_ptr<WaitingRead>> readers;
    for (size_t p = 0; p < std::size(protocols); ++p) {
      const uint32_t channel = connect(id, protocols[p], bauds[p]);
      for (int r = 0; r < kReadersPerChannel; ++r) {
        readers.push_back(std::make_unique<WaitingRead>(*api_, channel, kLongReadMs));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
    ASSERT_EQ(api_->Close(id), 0) << "round " << round;
    for (size_t i = 0; i < readers.size(); ++i) {
      int64_t waited = 0;
      const int32_t result = readers[i]->result(&waited);
      ASSERT_TRUE(result == int32_t(ERR_INVALID_CHANNEL_ID) || result == int32_t(ERR_INVALID_DEVICE_ID))
          << "round " << round << ", reader " << i << ": " << result;
      ASSERT_LT(waited, kWakeBoundMs) << "round " << round << ", reader " << i;
    }
  }
}

// Switching off a pin that carries nothing leaves the record of the powered
// pin: a second programming voltage stays refused.
TEST_F(Truth, VoltageOffOnAnIdlePinKeepsThePoweredPinRecorded) {
  const uint32_t id = open();
  ASSERT_EQ(api_->SetProgrammingVoltage(id, 12, 12000), 0) << api_->lastError();
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 13, VOLTAGE_OFF), 0) << api_->lastError();
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 13, 8000), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 12, VOLTAGE_OFF), 0) << api_->lastError();
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 13, 8000), 0) << api_->lastError();
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 13, VOLTAGE_OFF), 0) << api_->lastError();
  EXPECT_EQ(api_->Close(id), 0);
}

// A blocking raw CAN write of ISO15765_PS on the second controller asks for
// its transmit status where the frame went, and so learns it went out.
TEST_F(Truth, BlockingRawCanWriteOnTheSecondControllerSeesItsTransmission) {
  const uint32_t id = open();
  connect(id, CAN);  // the first controller is taken
  const uint32_t iso = connect(id, ISO15765_PS);
  setConfig(iso, J1962_PINS, 0x030B);
  setConfig(iso, CAN_MIXED_FORMAT, 1);
  const PASSTHRU_MSG raw = message(CAN_PS, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D});
  EXPECT_EQ(write(iso, raw, 1000), 0) << api_->lastError();
  EXPECT_EQ(api_->Close(id), 0);
}

// CAN_MIXED_FORMAT takes effect only with a list the box accepted.
TEST_F(Truth, MixedFormatOfARefusedListIsNotApplied) {
  const uint32_t id = open();
  const uint32_t iso = connect(id, ISO15765);
  SCONFIG configs[] = {{CAN_MIXED_FORMAT, 1}, {DATA_RATE, 12345}};
  SCONFIG_LIST list{2, configs};
  EXPECT_NE(api_->Ioctl(iso, SET_CONFIG, &list, nullptr), 0);
  const PASSTHRU_MSG raw = message(CAN, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D});
  EXPECT_EQ(write(iso, raw, 0), int32_t(ERR_MSG_PROTOCOL_ID));
  EXPECT_EQ(api_->Close(id), 0);
}

// An ISO 15765 message longer than a single frame needs a flow-control
// filter, and says so before anything is sent.
TEST_F(Truth, SegmentedMessageWithoutFlowControlIsRefusedBeforeSending) {
  const uint32_t id = open();
  const uint32_t iso = connect(id, ISO15765);
  struct Case {
    size_t dataBytes;
    int32_t expected;
  };
  for (const Case c : {Case{7, 0}, Case{8, int32_t(ERR_NO_FLOW_CONTROL)},
                       Case{9, int32_t(ERR_NO_FLOW_CONTROL)}}) {
    std::vector<uint8_t> data = {0, 0, 0x07, 0xE0};
    data.resize(4 + c.dataBytes, 0x3E);
    EXPECT_EQ(write(iso, message(ISO15765, data), 0), c.expected) << c.dataBytes << " data bytes";
  }
  EXPECT_EQ(api_->Close(id), 0);
}

// A box that stops answering is reported as silent, never as a protocol it
// does not support.
TEST_F(Truth, SilentBoxRefusesAConnectAsNoAnswer) {
  const uint32_t id = open();
  sim_->faults().setSilent(true);
  uint32_t channel = 0;
  EXPECT_EQ(api_->Connect(id, CAN, 0, 500000, &channel), int32_t(ERR_TIMEOUT));
  EXPECT_EQ(api_->lastError(), "StartProtocol : No response from Hardware");
  sim_->faults().setSilent(false);
  EXPECT_EQ(api_->Close(id), 0);
}

// Closing a device whose box stays silent still sends every stop, but waits
// for all of them together no longer than one command time-out.
TEST_F(Truth, CloseOfASilentBoxIsBounded) {
  const uint32_t id = open();
  connect(id, CAN);
  connect(id, J1850VPW, 10400);
  connect(id, ISO9141, 10400);
  sim_->faults().setSilent(true);
  const auto start = Clock::now();
  EXPECT_EQ(api_->Close(id), 0);
  // Unbounded: a 500 ms reset plus 1.1 s per channel.
  EXPECT_LT(msSince(start), 2500);
}

// What the last-error text says when an open or a connect fails.
TEST_F(Truth, FailedOpenAndConnectSayWhatFailed) {
  parameter_->setString("BC", "22,41");
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(api_->lastError(), "Board 32 is not in the device's BC list \"22,41\"");
  parameter_->setString("BC", "32");

  id = open();
  uint32_t channel = 0;
  EXPECT_EQ(api_->Connect(id, CAN, 0, 12345, &channel), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_EQ(api_->lastError().rfind("BaudRate 12345 refused", 0), 0u) << api_->lastError();
  EXPECT_EQ(api_->Close(id), 0);

  const uint16_t port = sim_->tcpPort();
  sim_->stop();
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  const std::string text = api_->lastError();
  EXPECT_EQ(text.rfind("Box not reachable: ", 0), 0u) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
}

}  // namespace
