// The channel layer through the exports: passthru32.so loaded as an
// application loads it, linknet.so as the data link layer, and the box
// simulator (board 42, CAN firmware) on a loopback TCP port. The simulator's
// count of received frames shows what the library sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "support/SimDeviceTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

PASSTHRU_MSG msgOf(uint32_t protocol, const Bytes& data, uint32_t txFlags = 0) {
  PASSTHRU_MSG m{};
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  m.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), m.Data);
  return m;
}

PASSTHRU_MSG canMsg(uint32_t protocol, uint8_t tag) {
  return msgOf(protocol, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, tag});
}

class Channels : public testenv::SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startBox());
  }

  void open() { ASSERT_EQ(api_->Open(nullptr, &device_), 0) << api_->lastError(); }

  int32_t connect(uint32_t protocol, uint32_t* channel, uint32_t flags = 0,
                  uint32_t baud = 500000) {
    return api_->Connect(device_, protocol, flags, baud, channel);
  }
  uint32_t connectOk(uint32_t protocol, uint32_t flags = 0) {
    uint32_t channel = 0;
    EXPECT_EQ(connect(protocol, &channel, flags), 0) << api_->lastError();
    return channel;
  }

  int32_t setConfig(uint32_t channel, std::vector<SCONFIG> params) {
    SCONFIG_LIST list{static_cast<uint32_t>(params.size()), params.data()};
    return api_->Ioctl(channel, SET_CONFIG, &list, nullptr);
  }

  int32_t write(uint32_t channel, PASSTHRU_MSG msg, uint32_t timeout = 0) {
    uint32_t n = 1;
    return api_->WriteMsgs(channel, &msg, &n, timeout);
  }

  int32_t startPeriodic(uint32_t channel, const PASSTHRU_MSG& msg, uint32_t* id,
                        uint32_t interval = 100) {
    PASSTHRU_MSG m = msg;
    return api_->StartPeriodicMsg(channel, &m, id, interval);
  }

  int32_t passFilter(uint32_t channel, uint32_t protocol, uint32_t* id) {
    PASSTHRU_MSG mask = msgOf(protocol, {0, 0, 0, 0}), pattern = msgOf(protocol, {0, 0, 0, 0});
    return api_->StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, id);
  }

  uint64_t frames() { return sim_->box().framesReceived(); }

  // An open device with a CAN channel that passes every frame, on a CAN1
  // bus without wire time, ready for a flood.
  uint32_t floodableCanChannel() {
    open();
    const uint32_t can = connectOk(CAN);
    uint32_t filter = 0;
    EXPECT_EQ(passFilter(can, CAN, &filter), 0) << api_->lastError();
    sim_->can().bus("CAN1")->setTiming(false);
    return can;
  }
  // The counter a flood frame carries in its first four data bytes.
  static uint32_t floodCounter(const PASSTHRU_MSG& m) {
    const uint8_t* d = m.Data + 4;
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  }
};

// ---------------------------------------------------------------------------
// Connect and the channel list

TEST_F(Channels, PlaceholderChannelOfJ1699Mode) {
  parameter().setDword("J1699 Exception", 1);
  open();
  uint32_t channel = 0;
  ASSERT_EQ(connect(J1850VPW, &channel), 0);
  EXPECT_EQ(channel, device_ | 0x8000u);
  const uint64_t before = frames();

  PASSTHRU_MSG msg = canMsg(J1850VPW, 1);
  uint32_t n = 5;
  EXPECT_EQ(api_->ReadMsgs(channel, &msg, &n, 100), int32_t(ERR_BUFFER_EMPTY));
  EXPECT_EQ(n, 0u);
  n = 1;
  EXPECT_EQ(api_->WriteMsgs(channel, &msg, &n, 100), 0);
  uint32_t filter = 0;
  EXPECT_EQ(api_->StartMsgFilter(channel, PASS_FILTER, &msg, &msg, nullptr, &filter), 0);
  EXPECT_EQ(api_->Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr), 0);
  EXPECT_EQ(api_->lastError(), "CLEAR_RX_BUFFER");
  EXPECT_EQ(api_->Ioctl(channel, GET_CONFIG, nullptr, nullptr), int32_t(ERR_INVALID_CHANNEL_ID));
  uint32_t mv = 0;
  EXPECT_EQ(api_->Ioctl(channel, READ_VBATT, nullptr, &mv), 0);  // device-level still served
  EXPECT_EQ(api_->Disconnect(channel), 0);
  EXPECT_EQ(frames(), before + 1);  // only READ_VBATT reached the box
}

TEST_F(Channels, ConnectChecksProtocolAndFlags) {
  open();
  struct Case {
    uint32_t protocol;
    uint32_t flags;
    int32_t result;
  };
  for (Case c : {Case{ISO15765, CAN_29BIT_ID, 0}, Case{ISO15765, ISO15765_FRAME_PAD, ERR_INVALID_FLAGS},
                 Case{CAN, 0x200, ERR_INVALID_FLAGS}, Case{CAN, CAN_ID_BOTH, 0},
                 Case{ISO15765_CH1, 0, ERR_INVALID_PROTOCOL_ID}, Case{0x8009, 0, ERR_INVALID_PROTOCOL_ID},
                 Case{0x12345, 0, ERR_INVALID_PROTOCOL_ID}}) {
    uint32_t channel = 0;
    EXPECT_EQ(connect(c.protocol, &channel, c.flags), c.result)
        << std::hex << c.protocol << " flags " << c.flags;
    if (c.result == 0) {
      EXPECT_EQ(api_->Disconnect(channel), 0);
    }
  }
  EXPECT_EQ(connect(CAN, nullptr), int32_t(ERR_NULL_PARAMETER));
  EXPECT_TRUE(sim_->box().startedHandles().empty());
}

TEST_F(Channels, ExclusiveProtocolRefusesSecondChannelAndFirstKeepsWorking) {
  open();
  const uint32_t can = connectOk(CAN);
  EXPECT_EQ(can, device_ | 1u);
  uint32_t second = 0;
  EXPECT_EQ(connect(CAN, &second), int32_t(ERR_CHANNEL_IN_USE));
  EXPECT_EQ(write(can, canMsg(CAN, 1), 1000), 0) << api_->lastError();
  EXPECT_EQ(sim_->box().startedHandles(), std::vector<uint8_t>{5});
}

TEST_F(Channels, ChannelNumbersAreReused) {
  open();
  const uint32_t a = connectOk(CAN), b = connectOk(ISO15765), c = connectOk(CAN_CH1);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}),
            std::vector<uint32_t>({device_ | 1u, device_ | 2u, device_ | 3u}));
  EXPECT_EQ(api_->Disconnect(b), 0);
  EXPECT_EQ(api_->Disconnect(b), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(connectOk(ISO15765), device_ | 2u);
  EXPECT_EQ(api_->Disconnect(device_ | 9u), int32_t(ERR_INVALID_CHANNEL_ID));
}

TEST_F(Channels, StartResultsOfTheBox) {
  open();
  struct Case {
    uint32_t protocol;
    uint8_t result;  // the box's start result for handle 5
    int32_t expected;
  };
  for (Case c : {Case{CAN, 0, ERR_NOT_SUPPORTED}, Case{CAN, 2, ERR_INVALID_PROTOCOL_ID},
                 Case{CAN, 3, ERR_INVALID_PROTOCOL_ID}, Case{CAN, 4, ERR_DEVICE_IN_USE},
                 Case{CAN, 9, ERR_NOT_SUPPORTED}, Case{CAN_PS, 2, ERR_PIN_INVALID},
                 Case{CAN_PS, 3, ERR_DEVICE_IN_USE}}) {
    sim_->box().updateConfig([&](boxsim::BoxConfig& config) { config.startResults[5] = c.result; });
    uint32_t channel = 0;
    EXPECT_EQ(connect(c.protocol, &channel), c.expected)
        << std::hex << c.protocol << " result " << int(c.result);
  }
  sim_->box().updateConfig([](boxsim::BoxConfig& config) { config.startResults.clear(); });
  EXPECT_EQ(connectOk(CAN), device_ | 1u);  // nothing was left behind
}

TEST_F(Channels, BadBaudRateDeletesTheNewChannel) {
  open();
  uint32_t channel = 0;
  EXPECT_EQ(connect(CAN, &channel, 0, 12345), int32_t(ERR_INVALID_BAUDRATE));
  EXPECT_TRUE(sim_->box().startedHandles().empty());
  EXPECT_EQ(connectOk(CAN), device_ | 1u);
}

// ---------------------------------------------------------------------------
// Periodic messages and filters

TEST_F(Channels, PeriodicIntervalsAndTheDeviceWideLimit) {
  open();
  const uint32_t can = connectOk(CAN), can2 = connectOk(CAN_CH1);
  uint32_t id = 0;
  for (uint32_t interval : {4u, 65536u}) {
    EXPECT_EQ(startPeriodic(can, canMsg(CAN, 1), &id, interval), int32_t(ERR_INVALID_TIME_INTERVAL));
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10; ++i) {
    const bool first = i % 2 == 0;
    const uint32_t interval = i == 0 ? 5 : i == 1 ? 65535 : 100;
    ASSERT_EQ(startPeriodic(first ? can : can2, canMsg(first ? CAN : CAN_CH1, uint8_t(i)), &id,
                            interval),
              0)
        << i << " " << api_->lastError();
    ids.push_back(id);
  }
  EXPECT_EQ(ids, std::vector<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(startPeriodic(can, canMsg(CAN, 11), &id), int32_t(ERR_EXCEEDED_LIMIT));
  EXPECT_EQ(startPeriodic(can2, canMsg(CAN_CH1, 11), &id), int32_t(ERR_EXCEEDED_LIMIT));

  // Stopping frees the slot; IDs out of range or of another kind are refused.
  EXPECT_EQ(api_->StopPeriodicMsg(can, 4), 0);
  EXPECT_EQ(api_->StopPeriodicMsg(can, 4), int32_t(ERR_INVALID_MSG_ID));
  EXPECT_EQ(api_->StopPeriodicMsg(can, 10), int32_t(ERR_INVALID_MSG_ID));
  EXPECT_EQ(api_->StopPeriodicMsg(can, 0x8000), int32_t(ERR_INVALID_MSG_ID));
  EXPECT_EQ(startPeriodic(can2, canMsg(CAN_CH1, 12), &id), 0);
  EXPECT_EQ(id, 4u);

  // Disconnect frees the six slots of the CAN_CH1 channel.
  EXPECT_EQ(api_->Disconnect(can2), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(startPeriodic(can, canMsg(CAN, 20), &id), 0) << i;
  EXPECT_EQ(startPeriodic(can, canMsg(CAN, 21), &id), int32_t(ERR_EXCEEDED_LIMIT));
  // CLEAR_PERIODIC_MSGS frees them all.
  EXPECT_EQ(api_->Ioctl(can, CLEAR_PERIODIC_MSGS, nullptr, nullptr), 0);
  EXPECT_EQ(startPeriodic(can, canMsg(CAN, 22), &id), 0);
  EXPECT_EQ(id, 0u);
  // A message of another protocol is refused (rule R).
  EXPECT_EQ(startPeriodic(can, canMsg(ISO15765, 23), &id), int32_t(ERR_MSG_PROTOCOL_ID));
}

TEST_F(Channels, FilterSlotsOfAChannel) {
  open();
  const uint32_t can = connectOk(CAN);
  uint32_t id = 99;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(passFilter(can, CAN, &id), 0) << i << " " << api_->lastError();
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(passFilter(can, CAN, &id), int32_t(ERR_EXCEEDED_LIMIT));
  EXPECT_EQ(api_->StopMsgFilter(can, 3), 0);
  EXPECT_EQ(api_->StopMsgFilter(can, 3), int32_t(ERR_INVALID_FILTER_ID));
  EXPECT_EQ(api_->StopMsgFilter(can, 0x8000), int32_t(ERR_INVALID_FILTER_ID));
  EXPECT_EQ(passFilter(can, CAN, &id), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(passFilter(can, ISO15765, &id), int32_t(ERR_MSG_PROTOCOL_ID));
  EXPECT_EQ(api_->Ioctl(can, CLEAR_MSG_FILTERS, nullptr, nullptr), 0);
  EXPECT_EQ(passFilter(can, CAN, &id), 0);
  EXPECT_EQ(id, 0u);

  // Flow-control messages belong to flow-control filters only.
  PASSTHRU_MSG m = msgOf(CAN, {0, 0, 0, 0});
  EXPECT_EQ(api_->StartMsgFilter(can, PASS_FILTER, &m, &m, &m, &id), int32_t(ERR_INVALID_MSG));
  EXPECT_EQ(api_->StartMsgFilter(can, FLOW_CONTROL_FILTER, &m, &m, nullptr, &id),
            int32_t(ERR_NULL_PARAMETER));
}

TEST_F(Channels, RawCanIdsOnAnIso15765Channel) {
  open();
  // Not CAN: raw CAN commands of the ISO 15765 channel use the CAN handle.
  const uint32_t other = connectOk(CAN_CH1);
  const uint32_t iso = connectOk(ISO15765);
  ASSERT_EQ(setConfig(iso, {{CAN_MIXED_FORMAT, 1}}), 0) << api_->lastError();
  uint32_t id = 0;
  ASSERT_EQ(passFilter(iso, CAN, &id), 0) << api_->lastError();
  EXPECT_EQ(id, 0x8000u);
  ASSERT_EQ(passFilter(iso, CAN, &id), 0);
  EXPECT_EQ(id, 0x8001u);
  EXPECT_EQ(api_->StopMsgFilter(iso, 0x8000), 0);
  EXPECT_EQ(api_->StopMsgFilter(iso, 0x8000), int32_t(ERR_INVALID_FILTER_ID));

  ASSERT_EQ(startPeriodic(iso, canMsg(CAN, 1), &id), 0) << api_->lastError();
  EXPECT_EQ(id, 0x8000u);
  EXPECT_EQ(api_->StopPeriodicMsg(iso, 1), int32_t(ERR_INVALID_MSG_ID));
  EXPECT_EQ(api_->StopPeriodicMsg(iso, 0x8000), 0);
  // Raw CAN slots go with the channel.
  ASSERT_EQ(startPeriodic(iso, canMsg(CAN, 2), &id), 0);
  EXPECT_EQ(api_->Disconnect(iso), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(startPeriodic(other, canMsg(CAN_CH1, 3), &id), 0) << i;
}

// ---------------------------------------------------------------------------
// Pin-switched channels

TEST_F(Channels, PinSwitchedChannelNeedsItsPinsFirst) {
  open();
  const uint32_t ps = connectOk(CAN_PS);  // the data rate may come before the pins
  SCONFIG get{DATA_RATE, 0};
  SCONFIG_LIST list{1, &get};
  EXPECT_EQ(api_->Ioctl(ps, GET_CONFIG, &list, nullptr), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "no Pin selected");
  EXPECT_EQ(api_->Ioctl(ps, CLEAR_RX_BUFFER, nullptr, nullptr), int32_t(ERR_PIN_INVALID));
  // ...but only once.
  EXPECT_EQ(setConfig(ps, {{DATA_RATE, 500000}}), int32_t(ERR_PIN_INVALID));
  PASSTHRU_MSG msg{};
  uint32_t n = 1, id = 0;
  EXPECT_EQ(api_->ReadMsgs(ps, &msg, &n, 0), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(startPeriodic(ps, canMsg(CAN_PS, 1), &id), int32_t(ERR_PIN_INVALID));
  EXPECT_EQ(api_->lastError(), "no Pin selected");
  EXPECT_EQ(startPeriodic(ps, canMsg(CAN_PS, 1), &id), int32_t(ERR_PIN_INVALID));  // slot freed

  EXPECT_EQ(setConfig(ps, {{J1962_PINS, 0x060E}}), 0) << api_->lastError();
  EXPECT_EQ(setConfig(ps, {{J1962_PINS, 0x060E}}), int32_t(ERR_INVALID_IOCTL_VALUE));
  EXPECT_EQ(api_->lastError(), "Pins already selected");
  EXPECT_EQ(api_->Ioctl(ps, GET_CONFIG, &list, nullptr), 0) << api_->lastError();
  EXPECT_EQ(get.Value, 500000u);
  EXPECT_EQ(api_->Ioctl(ps, CLEAR_RX_BUFFER, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Reads, writes and configuration

TEST_F(Channels, ReadCountsAndTimeouts) {
  open();
  const uint32_t can = connectOk(CAN);
  std::vector<PASSTHRU_MSG> msgs(5);
  uint32_t n = 0;
  EXPECT_EQ(api_->ReadMsgs(can, msgs.data(), &n, 1000), int32_t(ERR_BUFFER_EMPTY));
  n = 1;
  EXPECT_EQ(api_->ReadMsgs(can, msgs.data(), &n, 0), int32_t(ERR_BUFFER_EMPTY));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api_->ReadMsgs(can, nullptr, &n, 0), int32_t(ERR_NULL_PARAMETER));

  ASSERT_EQ(setConfig(can, {{LOOPBACK, 1}}), 0);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(write(can, canMsg(CAN, i), 1000), 0) << api_->lastError();
  n = 5;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_->ReadMsgs(can, msgs.data(), &n, 300), int32_t(ERR_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(n, 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].ProtocolID, CAN);
    EXPECT_EQ(msgs[i].RxStatus & TX_MSG_TYPE, TX_MSG_TYPE);
    EXPECT_EQ(msgs[i].TxFlags, 0u);
    EXPECT_EQ(msgs[i].ExtraDataIndex, msgs[i].DataSize);
    ASSERT_EQ(msgs[i].DataSize, 7u);
    EXPECT_EQ(msgs[i].Data[6], i);
  }
}

TEST_F(Channels, WriteSendsNothingWhenOneMessageIsRefused) {
  open();
  const uint32_t can = connectOk(CAN);
  std::vector<PASSTHRU_MSG> msgs = {canMsg(CAN, 1), msgOf(CAN, {0x00, 0x07}), canMsg(CAN, 2)};
  const uint64_t before = frames();
  uint32_t n = 3;
  EXPECT_EQ(api_->WriteMsgs(can, msgs.data(), &n, 1000), int32_t(ERR_INVALID_MSG));
  EXPECT_EQ(api_->lastError(), "CAN : invalid Messageformat");
  EXPECT_EQ(n, 0u);
  n = 1;
  PASSTHRU_MSG other = canMsg(ISO15765, 1);
  EXPECT_EQ(api_->WriteMsgs(can, &other, &n, 1000), int32_t(ERR_MSG_PROTOCOL_ID));
  EXPECT_EQ(frames(), before);
}

TEST_F(Channels, BlockingWritePollsTheStatusOnlyWithATimeout) {
  open();
  const uint32_t can = connectOk(CAN);
  std::vector<PASSTHRU_MSG> msgs = {canMsg(CAN, 1), canMsg(CAN, 2)};
  for (uint32_t timeout : {0u, 1000u}) {
    const uint64_t before = frames();
    uint32_t n = 2;
    EXPECT_EQ(api_->WriteMsgs(can, msgs.data(), &n, timeout), 0) << api_->lastError();
    EXPECT_EQ(n, 2u);
    // Two transmit frames, and status polls only while blocking.
    if (timeout == 0) {
      EXPECT_EQ(frames() - before, 2u);
    } else {
      EXPECT_GT(frames() - before, 2u);
    }
  }
}

TEST_F(Channels, ConfigurationListsRefusedBeforeSending) {
  open();
  const uint32_t can = connectOk(CAN);
  const uint64_t before = frames();
  SCONFIG rejected[2] = {{LOOPBACK, 0}, {P1_MIN, 0}};
  SCONFIG_LIST list{2, rejected};
  EXPECT_EQ(api_->Ioctl(can, GET_CONFIG, &list, nullptr), int32_t(ERR_NOT_SUPPORTED));
  EXPECT_EQ(setConfig(can, std::vector<SCONFIG>(517, SCONFIG{LOOPBACK, 1})),
            int32_t(ERR_EXCEEDED_LIMIT));
  EXPECT_EQ(api_->lastError(), "CAN : too many parameters");
  SCONFIG_LIST noPairs{1, nullptr};
  EXPECT_EQ(api_->Ioctl(can, SET_CONFIG, &noPairs, nullptr), int32_t(ERR_NULL_PARAMETER));
  EXPECT_EQ(frames(), before);

  // The largest list that fits one frame goes out and comes back.
  EXPECT_EQ(setConfig(can, std::vector<SCONFIG>(516, SCONFIG{LOOPBACK, 1})), 0)
      << api_->lastError();
  SCONFIG got[2] = {{LOOPBACK, 7}, {DATA_RATE, 7}};
  list = {2, got};
  EXPECT_EQ(api_->Ioctl(can, GET_CONFIG, &list, nullptr), 0) << api_->lastError();
  EXPECT_EQ(got[0].Value, 1u);
  EXPECT_EQ(got[1].Value, 500000u);
  EXPECT_EQ(api_->Ioctl(can, FIVE_BAUD_INIT, &list, &list), int32_t(ERR_INVALID_IOCTL_ID));
}

// A read and a write on one channel from two threads at once: every message
// written comes back as its loopback echo, none lost or taken twice, and no
// write takes an answer meant for the other thread's commands.
TEST_F(Channels, ConcurrentReadAndWriteOnOneChannel) {
  open();
  const uint32_t can = connectOk(CAN);
  ASSERT_EQ(setConfig(can, {{LOOPBACK, 1}}), 0);
  constexpr int kMessages = 300;
  std::atomic<bool> writing{true};
  std::atomic<int> writeFailures{0};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      PASSTHRU_MSG m = msgOf(CAN, {0x00, 0x00, 0x07, 0xE0, uint8_t(i >> 8), uint8_t(i)});
      uint32_t n = 1;
      if (api_->WriteMsgs(can, &m, &n, i % 3 == 0 ? 500 : 0) != 0 || n != 1) ++writeFailures;
      if (i % 10 == 0) {  // a command in between, through the same mailbox
        SCONFIG c{LOOPBACK, 0};
        SCONFIG_LIST l{1, &c};
        if (api_->Ioctl(can, GET_CONFIG, &l, nullptr) != 0 || c.Value != 1) ++writeFailures;
      }
    }
    writing = false;
  });
  std::multiset<int> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((writing || seen.size() < kMessages) && std::chrono::steady_clock::now() < deadline) {
    std::vector<PASSTHRU_MSG> msgs(8);
    uint32_t n = 8;
    const int32_t rc = api_->ReadMsgs(can, msgs.data(), &n, 50);
    EXPECT_TRUE(rc == 0 || rc == int32_t(ERR_TIMEOUT) || rc == int32_t(ERR_BUFFER_EMPTY)) << rc;
    for (uint32_t i = 0; i < n; ++i) seen.insert(msgs[i].Data[4] << 8 | msgs[i].Data[5]);
  }
  writer.join();
  EXPECT_EQ(writeFailures.load(), 0);
  ASSERT_EQ(seen.size(), size_t(kMessages));
  int expected = 0;
  for (int value : seen) EXPECT_EQ(value, expected++);
}

// Several application threads reading one channel while the bus floods it:
// every frame reaches exactly one of them, and none of them sleeps through
// its time-out while frames wait (the ring wakes every waiting reader).
TEST_F(Channels, SeveralReadersShareAFloodWithNothingLostOrTwice) {
  const uint32_t can = floodableCanChannel();
  auto& bus = *sim_->can().bus("CAN1");
  constexpr uint32_t kFrames = 20000;
  constexpr uint32_t kTimeoutMs = 2000;
  std::vector<std::atomic<int>> seen(kFrames);
  std::atomic<uint32_t> total{0}, foreign{0}, stuck{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // One message per call: a call then waits only while nothing is there
      // for it, so one that runs out its time-out empty-handed while frames
      // are still to come slept through them.
      std::vector<PASSTHRU_MSG> msgs(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (total < kFrames && std::chrono::steady_clock::now() < deadline) {
        uint32_t n = static_cast<uint32_t>(msgs.size());
        const auto start = std::chrono::steady_clock::now();
        api_->ReadMsgs(can, msgs.data(), &n, kTimeoutMs);
        if (n == 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kTimeoutMs) &&
            total < kFrames)
          ++stuck;
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t counter = floodCounter(msgs[i]);
          if (msgs[i].DataSize != 12 || counter >= kFrames) {
            ++foreign;
            continue;
          }
          ++seen[counter];
        }
        total += n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // readers waiting
  bus.flood(0x123, false, kFrames, 8);
  for (auto& t : readers) t.join();
  bus.setTiming(true);
  uint32_t once = 0, twice = 0;
  for (auto& s : seen) {
    once += s == 1;
    twice += s > 1;
  }
  EXPECT_EQ(once, kFrames) << "lost " << kFrames - once - twice;
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(foreign.load(), 0u);
  EXPECT_EQ(stuck.load(), 0u);
}

// A reader that falls behind a flood longer than the channel's ring holds
// loses messages; it learns it from ERR_BUFFER_OVERFLOW at the place of the
// loss: every gap in the counters comes right after such a return, and
// nothing is lost without one.
TEST_F(Channels, AFullReceiveRingReportsItsLossWhereItHappened) {
  const uint32_t can = floodableCanChannel();
  auto& bus = *sim_->can().bus("CAN1");
  constexpr uint32_t kFrames = 60000;  // far more than the ring holds
  bus.flood(0x123, false, kFrames, 8);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!bus.floodDone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(bus.floodDone());

  std::vector<PASSTHRU_MSG> msgs(64);
  uint32_t received = 0, overflows = 0, silentGaps = 0, reportedGaps = 0;
  int64_t last = -1;
  bool reported = false;
  for (int quiet = 0; quiet < 3;) {
    uint32_t n = static_cast<uint32_t>(msgs.size());
    const int32_t rc = api_->ReadMsgs(can, msgs.data(), &n, 200);
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t counter = floodCounter(msgs[i]);
      ASSERT_GT(counter, last) << "out of order";
      if (counter != last + 1) ++(reported ? reportedGaps : silentGaps);
      reported = false;
      last = counter;
      ++received;
    }
    if (rc == int32_t(ERR_BUFFER_OVERFLOW)) {
      ++overflows;
      reported = true;
    }
    quiet = n == 0 && rc != int32_t(ERR_BUFFER_OVERFLOW) ? quiet + 1 : 0;
  }
  EXPECT_LT(received, kFrames);
  EXPECT_GE(overflows, 1u);
  EXPECT_EQ(silentGaps, 0u) << "messages lost without ERR_BUFFER_OVERFLOW";
  EXPECT_EQ(reportedGaps + (last + 1 < int64_t{kFrames} ? 1u : 0u), overflows);
}

// A link that drops under a channel: the calls fail with the transport's
// codes (nothing marks the device not connected for them), and the device
// still closes.
TEST_F(Channels, DroppedLinkDuringChannelCalls) {
  open();
  const uint32_t can = connectOk(CAN);
  sim_->disconnectAll();
  // The network link takes nothing once its box is gone: the device is
  // marked not connected, and every later call on it says so at once.
  // (The receive thread may have seen the loss first: then the export frame
  // says so before the channel tries the link.)
  EXPECT_EQ(write(can, canMsg(CAN, 1), 1000), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_NE(api_->lastError().find("Device not connected"), std::string::npos);
  EXPECT_EQ(api_->Ioctl(can, CLEAR_RX_BUFFER, nullptr, nullptr), int32_t(ERR_DEVICE_NOT_CONNECTED));
  PASSTHRU_MSG msg{};
  uint32_t n = 1;
  EXPECT_EQ(api_->ReadMsgs(can, &msg, &n, 0), int32_t(ERR_DEVICE_NOT_CONNECTED));
}

}  // namespace
