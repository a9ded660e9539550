// Application flows on CAN and ISO 15765 channels, the way a diagnostic tool
// drives J2534: passthru32.so loaded by path, linknet.so as the data link
// layer, and the box simulator (board 42, CAN firmware, default vehicle) on a
// loopback TCP port. The tests assert what an application relies on: codes,
// status bits, data and counts. Faults of the unit or the box in the middle
// of a segmented transfer must end the call with its code and leave the
// channel usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "support/CanListener.h"
#include "support/SimDeviceTest.h"

namespace {

using namespace testenv;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kReadWindowMs = 3000;  // a time-out, never a pause

// A received (not echoed, not an indication) message whose data start with prefix.
bool isAnswer(const PASSTHRU_MSG& m, const Bytes& prefix) {
  return (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && startsWith(m, prefix);
}

// Waits (a time-out, not a pause) until pred holds.
bool awaitTrue(const std::function<bool()>& pred, uint32_t windowMs = kReadWindowMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(windowMs);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A control unit that answers every request on 7E2 with a 20-byte
// segmented answer on 7EA, but sends only `consecutive` of its three
// consecutive frames (then falls silent, as a unit that resets would).
// The unit of tests/j2534/protocols/scenarios/torn-answers.scn that stops
// its segmented answers after the first consecutive frame.
struct TornUnit {
  static constexpr uint32_t kRequest = 0x7E2, kResponse = 0x7EA;
  // The answer's payload: 62 F1 90 and 17 bytes 0..16.
  static Bytes payload() {
    Bytes p = {0x62, 0xF1, 0x90};
    for (uint8_t i = 0; i < 17; ++i) p.push_back(i);
    return p;
  }
};

class Flows : public testenv::SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startAndOpen());
  }

  int32_t flowControlFilter(uint32_t channel, uint32_t rx, uint32_t tx, uint32_t flags = 0,
                            uint32_t* id = nullptr) {
    PASSTHRU_MSG m = msgOf(ISO15765, flags, idBytes(0xFFFFFFFF)), p = msgOf(ISO15765, flags, idBytes(rx)),
                 f = msgOf(ISO15765, flags, idBytes(tx));
    uint32_t ignored = 0;
    return api_->StartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, id ? id : &ignored);
  }

  // Reads until done(seen) holds or the window closes; returns what was read.
  std::vector<PASSTHRU_MSG> readUntil(uint32_t channel,
                                      const std::function<bool(const std::vector<PASSTHRU_MSG>&)>& done,
                                      uint32_t windowMs = kReadWindowMs) {
    std::vector<PASSTHRU_MSG> seen;
    const auto end = Clock::now() + std::chrono::milliseconds(windowMs);
    while (!done(seen) && Clock::now() < end) {
      PASSTHRU_MSG m[4]{};
      uint32_t n = 4;
      const int32_t rc = api_->ReadMsgs(channel, m, &n, 50);
      if (rc != 0 && rc != int32_t(ERR_BUFFER_EMPTY) && rc != int32_t(ERR_TIMEOUT)) {
        ADD_FAILURE() << "ReadMsgs returned " << rc << ": " << api_->lastError();
        break;
      }
      seen.insert(seen.end(), m, m + n);
    }
    return seen;
  }

  std::vector<PASSTHRU_MSG> readFor(uint32_t channel, uint32_t windowMs) {
    return readUntil(channel, [](const auto&) { return false; }, windowMs);
  }

  // Reads until an answer starting with prefix arrives; the answer or nullopt.
  std::optional<PASSTHRU_MSG> answer(uint32_t channel, const Bytes& prefix,
                                     uint32_t windowMs = kReadWindowMs) {
    const auto seen = readUntil(
        channel, [&](const auto& s) { return !s.empty() && isAnswer(s.back(), prefix); }, windowMs);
    if (seen.empty() || !isAnswer(seen.back(), prefix)) return std::nullopt;
    return seen.back();
  }

  // The OBD-II vehicle-speed request to the engine and its answer, to show
  // that a channel still works after a failure.
  void expectEngineAnswers(uint32_t channel) {
    ASSERT_EQ(write(channel, msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x01, 0x0D}))), 0)
        << api_->lastError();
    EXPECT_TRUE(answer(channel, concat(idBytes(0x7E8), {0x41, 0x0D, 0x32})));
  }

  uint64_t boxFrames() { return sim_->box().framesReceived(); }

};

// ---------------------------------------------------------------------------
// CAN

TEST_F(Flows, CanPassAndBlockFiltersEchoesAndTimeStamps) {
  const uint32_t ch = connect(CAN);
  ASSERT_EQ(setConfig(ch, LOOPBACK, 1), 0) << api_->lastError();
  uint32_t pass = 99, block = 99;
  ASSERT_EQ(filter(ch, PASS_FILTER, CAN, 0x7F0, 0x7E0, &pass), 0) << api_->lastError();
  ASSERT_EQ(filter(ch, BLOCK_FILTER, CAN, 0xFFFFFFFF, 0x7E9, &block), 0) << api_->lastError();
  EXPECT_EQ(pass, 0u);
  EXPECT_EQ(block, 1u);

  const PASSTHRU_MSG toEngine = msgOf(CAN, 0, {0, 0, 0x07, 0xE0, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  const PASSTHRU_MSG toGearbox = msgOf(CAN, 0, {0, 0, 0x07, 0xE1, 0x02, 0x01, 0x0D, 0, 0, 0, 0, 0});
  // Without and with a transmit time-out.
  ASSERT_EQ(write(ch, toGearbox, 0), 0) << api_->lastError();
  ASSERT_EQ(write(ch, toEngine, 1000), 0) << api_->lastError();

  const auto seen = readUntil(ch, [](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const PASSTHRU_MSG& m) { return isAnswer(m, idBytes(0x7E8)); });
  });
  // Give a late answer of the blocked unit the time to show up.
  auto all = seen;
  const auto late = readFor(ch, 300);
  all.insert(all.end(), late.begin(), late.end());

  std::vector<PASSTHRU_MSG> echoes, answers;
  for (const PASSTHRU_MSG& m : all) {
    EXPECT_EQ(m.ProtocolID, CAN);
    EXPECT_NE(idOf(m), 0x7E9u) << "a blocked identifier passed";
    (m.RxStatus & TX_MSG_TYPE ? echoes : answers).push_back(m);
  }
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(dataOf(echoes[0]), dataOf(toGearbox));
  EXPECT_EQ(dataOf(echoes[1]), dataOf(toEngine));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].RxStatus, 0u);
  EXPECT_EQ(answers[0].DataSize, 12u);
  EXPECT_EQ(answers[0].ExtraDataIndex, 12u);
  EXPECT_EQ(Bytes(answers[0].Data + 4, answers[0].Data + 8), Bytes({0x03, 0x41, 0x0D, 0x32}));
  // Time stamps follow the order of the bus: echo, then its answer.
  EXPECT_GT(echoes[0].Timestamp, 0u);
  EXPECT_LE(echoes[0].Timestamp, echoes[1].Timestamp);
  EXPECT_LE(echoes[1].Timestamp, answers[0].Timestamp);

  // Without the block filter the second unit's answer passes.
  ASSERT_EQ(api_->StopMsgFilter(ch, block), 0) << api_->lastError();
  ASSERT_EQ(write(ch, toGearbox), 0) << api_->lastError();
  auto gearbox = answer(ch, {0, 0, 0x07, 0xE9, 0x03, 0x41, 0x0D, 0x32});
  ASSERT_TRUE(gearbox);
  EXPECT_EQ(gearbox->RxStatus, 0u);

  // With no pass filter at all nothing is received.
  ASSERT_EQ(api_->StopMsgFilter(ch, pass), 0) << api_->lastError();
  ASSERT_EQ(setConfig(ch, LOOPBACK, 0), 0);
  ASSERT_EQ(write(ch, toEngine), 0) << api_->lastError();
  EXPECT_TRUE(readFor(ch, 300).empty());
}

TEST_F(Flows, CanPeriodicMessagesRunAtTheirIntervalAndStop) {
  CanListener bus(sim_->can().bus("CAN1"));
  const uint32_t ch = connect(CAN);
  ASSERT_EQ(setConfig(ch, LOOPBACK, 1), 0);
  PASSTHRU_MSG present = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x3E, 0x80});
  PASSTHRU_MSG rare = msgOf(CAN, 0, {0, 0, 0x07, 0xE0, 0x02, 0x3E, 0x80});
  uint32_t fastId = 99, slowId = 99;
  ASSERT_EQ(api_->StartPeriodicMsg(ch, &present, &fastId, 20), 0) << api_->lastError();
  ASSERT_EQ(api_->StartPeriodicMsg(ch, &rare, &slowId, 1000), 0) << api_->lastError();
  EXPECT_NE(fastId, slowId);

  ASSERT_TRUE(awaitTrue([&] { return bus.count(0x7DF) >= 5; }));
  // The first transmission is at once; the second only an interval later.
  ASSERT_TRUE(awaitTrue([&] { return bus.count(0x7E0) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bus.count(0x7E0), 1u);

  // The application sees each transmission as an echo.
  const auto seen = readUntil(ch, [](const auto& s) { return s.size() >= 3; });
  ASSERT_GE(seen.size(), 3u);
  for (const PASSTHRU_MSG& m : seen) {
    EXPECT_EQ(m.RxStatus & TX_MSG_TYPE, TX_MSG_TYPE);
    EXPECT_EQ(dataOf(m), dataOf(idOf(m) == 0x7DF ? present : rare));
  }

  // Stopped, the message leaves the bus (one frame may still be on the wire).
  ASSERT_EQ(api_->StopPeriodicMsg(ch, fastId), 0) << api_->lastError();
  const uint32_t atStop = bus.count(0x7DF);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(bus.count(0x7DF), atStop + 1);
  EXPECT_EQ(api_->StopPeriodicMsg(ch, fastId), int32_t(ERR_INVALID_MSG_ID));

  // Disconnect stops the rest.
  ASSERT_EQ(api_->StartPeriodicMsg(ch, &present, &fastId, 20), 0) << api_->lastError();
  const uint32_t restarted = bus.count(0x7DF);
  ASSERT_TRUE(awaitTrue([&] { return bus.count(0x7DF) >= restarted + 2; }));
  ASSERT_EQ(api_->Disconnect(ch), 0) << api_->lastError();
  const uint32_t atDisconnect = bus.count(0x7DF);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(bus.count(0x7DF), atDisconnect + 1);
}

// ---------------------------------------------------------------------------
// ISO 15765

TEST_F(Flows, IsoFunctionalObdRequestAnsweredByTwoUnits) {
  const uint32_t ch = connect(ISO15765);
  // One flow-control filter per OBD-II unit address, as scan tools set up.
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t id = 99;
    ASSERT_EQ(flowControlFilter(ch, 0x7E8 + i, 0x7E0 + i, ISO15765_FRAME_PAD, &id), 0)
        << i << " " << api_->lastError();
    EXPECT_EQ(id, i);
  }
  const Bytes request = concat(idBytes(0x7DF), {0x01, 0x00});
  ASSERT_EQ(write(ch, msgOf(ISO15765, ISO15765_FRAME_PAD, request)), 0) << api_->lastError();

  std::map<uint32_t, PASSTHRU_MSG> answers;
  std::vector<PASSTHRU_MSG> done;
  auto seen = readUntil(ch, [](const auto& s) {
    return std::count_if(s.begin(), s.end(), [](const PASSTHRU_MSG& m) {
             return (m.RxStatus & TX_MSG_TYPE) == 0;
           }) >= 2;
  });
  const auto late = readFor(ch, 300);  // a third answer would show up now
  seen.insert(seen.end(), late.begin(), late.end());
  for (const PASSTHRU_MSG& m : seen) {
    EXPECT_EQ(m.ProtocolID, ISO15765);
    if (m.RxStatus & TX_MSG_TYPE) {
      done.push_back(m);
    } else {
      EXPECT_TRUE(answers.emplace(idOf(m), m).second) << "twice from " << std::hex << idOf(m);
    }
  }
  // The confirmation of the request: its identifier alone.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].RxStatus, TX_MSG_TYPE | TX_DONE);
  EXPECT_EQ(dataOf(done[0]), idBytes(0x7DF));

  ASSERT_EQ(answers.size(), 2u);
  for (uint32_t unit : {0x7E8u, 0x7E9u}) {
    ASSERT_TRUE(answers.count(unit)) << std::hex << unit;
    const PASSTHRU_MSG& m = answers[unit];
    EXPECT_EQ(m.RxStatus, 0u);
    ASSERT_EQ(m.DataSize, 4u + 6u);  // 41 00 and the four bitmap bytes
    EXPECT_EQ(m.ExtraDataIndex, m.DataSize);
    EXPECT_EQ(m.Data[4], 0x41);
    EXPECT_EQ(m.Data[5], 0x00);
    EXPECT_EQ(m.Data[7] & 0x08, 0x08) << "PID 0D is supported by both units";
    EXPECT_GE(m.Timestamp, done[0].Timestamp);
  }
}

TEST_F(Flows, IsoSixtyFourFlowControlFilters) {
  const uint32_t ch = connect(ISO15765);
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t id = 99;
    ASSERT_EQ(flowControlFilter(ch, 0x100 + i, 0x200 + i, 0, &id), 0) << i << " " << api_->lastError();
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(flowControlFilter(ch, 0x300, 0x400), int32_t(ERR_EXCEEDED_LIMIT));
  // A freed index is given again, and the engine's filter there works.
  ASSERT_EQ(api_->StopMsgFilter(ch, 17), 0) << api_->lastError();
  uint32_t id = 99;
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0, 0, &id), 0) << api_->lastError();
  EXPECT_EQ(id, 17u);
  ASSERT_EQ(write(ch, msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x22, 0xF1, 0x90}))), 0)
      << api_->lastError();
  auto vin = answer(ch, concat(idBytes(0x7E8), {0x62, 0xF1, 0x90}));
  ASSERT_TRUE(vin);
  EXPECT_EQ(vin->DataSize, 4u + 3u + 17u);
}

TEST_F(Flows, IsoSegmentedWritesNeedAMatchingFlowControlFilter) {
  const uint32_t ch = connect(ISO15765, CAN_ID_BOTH);
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  struct Case {
    const char* what;
    uint32_t flags;
    Bytes data;
    int32_t result;
  };
  const Bytes seven(7, 0x11), eight(8, 0x11), nine(9, 0x11);
  const Case cases[] = {
      {"single frame to any unit", 0, concat(idBytes(0x7E5), seven), 0},
      // 8 data bytes do not fit one single frame: segmented, so refused
      // before sending without a filter for that unit.
      {"8 data bytes to another unit", 0, concat(idBytes(0x7E5), eight), ERR_NO_FLOW_CONTROL},
      {"segmented to the filter's unit", 0, concat(idBytes(0x7E0), nine), 0},
      {"segmented to another unit", 0, concat(idBytes(0x7E1), nine), ERR_NO_FLOW_CONTROL},
      {"29-bit identifier of the same value", CAN_29BIT_ID, concat(idBytes(0x7E0), nine),
       ERR_NO_FLOW_CONTROL},
      {"extended addressing, single frame", ISO15765_ADDR_TYPE, concat(idBytes(0x7E0), seven), 0},
      {"extended addressing, segmented", ISO15765_ADDR_TYPE, concat(idBytes(0x7E0), nine),
       ERR_NO_FLOW_CONTROL},
  };
  for (const Case& c : cases) {
    const uint64_t before = boxFrames();
    EXPECT_EQ(write(ch, msgOf(ISO15765, c.flags, c.data), 0), c.result) << c.what;
    if (c.result == int32_t(ERR_NO_FLOW_CONTROL)) {
      EXPECT_EQ(api_->lastError(), "ISO15765 : invalid Messageformat") << c.what;
      EXPECT_EQ(boxFrames(), before) << c.what << ": something was sent";
    }
  }
}

// Malformed messages get their codes and send nothing.
TEST_F(Flows, MalformedMessagesSendNothing) {
  const uint32_t can = connect(CAN);
  const uint32_t iso = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(iso, 0x7E8, 0x7E0), 0) << api_->lastError();
  struct Case {
    const char* what;
    uint32_t channel;
    uint32_t protocol;
    uint32_t flags;
    size_t size;
    int32_t result;
  };
  const Case cases[] = {
      {"CAN: ISO 15765 message", can, ISO15765, 0, 8, ERR_MSG_PROTOCOL_ID},
      {"CAN: another channel's protocol", can, CAN_CH1, 0, 8, ERR_MSG_PROTOCOL_ID},
      {"CAN: identifier cut", can, CAN, 0, 3, ERR_INVALID_MSG},
      {"CAN: nine data bytes", can, CAN, 0, 13, ERR_INVALID_MSG},
      {"CAN: 29-bit on an 11-bit channel", can, CAN, CAN_29BIT_ID, 8, ERR_INVALID_MSG},
      {"ISO: raw CAN without mixed format", iso, CAN, 0, 8, ERR_MSG_PROTOCOL_ID},
      {"ISO: identifier cut", iso, ISO15765, 0, 3, ERR_INVALID_MSG},
      {"ISO: no address byte", iso, ISO15765, ISO15765_ADDR_TYPE, 4, ERR_INVALID_MSG},
      {"ISO: 4096 data bytes", iso, ISO15765, 0, 4100, ERR_INVALID_MSG},
      {"ISO: 4097 bytes with address", iso, ISO15765, ISO15765_ADDR_TYPE, 4101, ERR_INVALID_MSG},
  };
  for (const Case& c : cases) {
    Bytes data = concat(idBytes(0x7E0), Bytes(c.size > 4 ? c.size - 4 : 0, 0x22));
    data.resize(c.size);
    // The bad message first (the library checks the first message's
    // protocol), a good one of the channel behind it: neither is sent.
    const uint32_t own = c.channel == can ? CAN : ISO15765;
    PASSTHRU_MSG msgs[2] = {msgOf(c.protocol, c.flags, data),
                            msgOf(own, 0, concat(idBytes(0x7E0), {0x01, 0x0D}))};
    const uint64_t before = boxFrames();
    for (uint32_t timeout : {0u, 500u}) {
      uint32_t n = 2;
      EXPECT_EQ(api_->WriteMsgs(c.channel, msgs, &n, timeout), c.result) << c.what;
      EXPECT_EQ(n, 0u) << c.what << ": nothing was sent";
    }
    EXPECT_EQ(boxFrames(), before) << c.what << ": something was sent";
  }
  // Both channels still carry a good message.
  const PASSTHRU_MSG good = msgOf(CAN, 0, {0, 0, 0x07, 0xDF, 0x02, 0x01, 0x0D});
  EXPECT_EQ(write(can, good), 0) << api_->lastError();
  expectEngineAnswers(iso);
}

TEST_F(Flows, IsoConcurrentRequestsAndReadsAccountForEveryAnswer) {
  const uint32_t ch = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  ASSERT_EQ(flowControlFilter(ch, 0x7E9, 0x7E1), 0) << api_->lastError();
  // Each request gets a segmented answer: the engine's VIN, the gearbox's part number.
  const PASSTHRU_MSG requests[2] = {msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x22, 0xF1, 0x90})),
                                    msgOf(ISO15765, 0, concat(idBytes(0x7E1), {0x22, 0xF1, 0x87}))};
  const Bytes expected[2] = {
      concat(concat(idBytes(0x7E8), {0x62, 0xF1, 0x90}),
             {'Q', 'Z', 'V', '1', 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}),
      concat(concat(idBytes(0x7E9), {0x62, 0xF1, 0x87}),
             {'S', 'I', 'M', '-', 'T', 'C', 'U', '-', '0', '0', '0', '1'})};
  constexpr int kRounds = 40;

  std::atomic<bool> writing{true};
  std::atomic<int> writeFailures{0};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      PASSTHRU_MSG m = requests[i % 2];
      uint32_t n = 1;
      if (api_->WriteMsgs(ch, &m, &n, i % 4 < 2 ? 1000 : 0) != 0 || n != 1) ++writeFailures;
      // Each unit answers one request at a time: wait for this one's answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writing = false;
  });

  int answers[2] = {0, 0}, indications = 0, confirmations = 0, wrong = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((writing || answers[0] + answers[1] < kRounds) && Clock::now() < deadline) {
    PASSTHRU_MSG m[8]{};
    uint32_t n = 8;
    const int32_t rc = api_->ReadMsgs(ch, m, &n, 50);
    EXPECT_TRUE(rc == 0 || rc == int32_t(ERR_TIMEOUT) || rc == int32_t(ERR_BUFFER_EMPTY)) << rc;
    for (uint32_t i = 0; i < n; ++i) {
      if (m[i].RxStatus & TX_DONE) {
        ++confirmations;
      } else if (m[i].RxStatus & START_OF_MESSAGE) {
        ++indications;
      } else if (dataOf(m[i]) == expected[0]) {
        ++answers[0];
      } else if (dataOf(m[i]) == expected[1]) {
        ++answers[1];
      } else {
        ++wrong;
      }
    }
  }
  writer.join();
  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answers[0], kRounds / 2);
  EXPECT_EQ(answers[1], kRounds / 2);
  EXPECT_EQ(indications, kRounds);
  EXPECT_EQ(confirmations, kRounds);
}

// ---------------------------------------------------------------------------
// Faults in the middle of a segmented transfer

TEST_F(Flows, IsoNoFlowControlFromTheUnit) {
  const uint32_t ch = connect(ISO15765);
  // Nobody answers on 7E5: the box's sender waits N_Bs for a flow control.
  ASSERT_EQ(flowControlFilter(ch, 0x7ED, 0x7E5), 0) << api_->lastError();
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  const PASSTHRU_MSG lost = msgOf(ISO15765, 0, concat(idBytes(0x7E5), Bytes(20, 0x33)));

  // Waiting longer than N_Bs: the box reports the failed transfer.
  EXPECT_EQ(write(ch, lost, 3000), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO15765 : could not tx blocked message");
  expectEngineAnswers(ch);

  // Waiting less: the write times out, the message counts as taken.
  PASSTHRU_MSG again = lost;
  uint32_t n = 1;
  EXPECT_EQ(api_->WriteMsgs(ch, &again, &n, 300), int32_t(ERR_TIMEOUT));
  EXPECT_EQ(api_->lastError(), "ISO15765 : timeout while blocked tx");
  EXPECT_EQ(n, 1u);
  expectEngineAnswers(ch);
  // No confirmation ever comes for the lost messages.
  for (const PASSTHRU_MSG& m : readFor(ch, 1200)) {
    if (m.RxStatus & TX_DONE) {
      EXPECT_NE(idOf(m), 0x7E5u);
    }
  }
}

TEST_F(Flows, IsoTooManyWaitFramesFromTheUnit) {
  std::string error;
  ASSERT_TRUE(sim_->loadScenarioFile(QUARVO_TEST_SCENARIOS "/busy-unit.scn", &error)) << error;
  const uint32_t ch = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  const PASSTHRU_MSG store =
      msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x2E, 0xF1, 0x87, 'S', 'I', 'M', '-', 'N', 'E', 'W'}));

  ASSERT_EQ(setConfig(ch, ISO15765_WFT_MAX, 1), 0) << api_->lastError();
  EXPECT_EQ(write(ch, store, 3000), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "ISO15765 : could not tx blocked message");
  expectEngineAnswers(ch);

  ASSERT_EQ(setConfig(ch, ISO15765_WFT_MAX, 0), 0) << api_->lastError();
  ASSERT_EQ(write(ch, store, 3000), 0) << api_->lastError();
  EXPECT_TRUE(answer(ch, concat(idBytes(0x7E8), {0x6E, 0xF1, 0x87})));
}

TEST_F(Flows, IsoUnitStopsSendingConsecutiveFrames) {
  std::string error;
  ASSERT_TRUE(sim_->loadScenarioFile(QUARVO_TEST_SCENARIOS "/torn-answers.scn", &error)) << error;
  const uint32_t ch = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(ch, TornUnit::kResponse, TornUnit::kRequest), 0) << api_->lastError();
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  const PASSTHRU_MSG request = msgOf(ISO15765, 0, concat(idBytes(TornUnit::kRequest), {0x22, 0xF1, 0x90}));

  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  // The first frame is announced; the message itself never comes (N_Cr).
  const auto seen = readFor(ch, 1800);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const PASSTHRU_MSG& m) {
                            return (m.RxStatus & START_OF_MESSAGE) && idOf(m) == TornUnit::kResponse;
                          }),
            1);
  for (const PASSTHRU_MSG& m : seen) {
    EXPECT_FALSE(isAnswer(m, idBytes(TornUnit::kResponse))) << "a torn message was delivered";
  }
  PASSTHRU_MSG none{};
  uint32_t n = 1;
  EXPECT_EQ(api_->ReadMsgs(ch, &none, &n, 100), int32_t(ERR_BUFFER_EMPTY));

  // The channel goes on: another unit answers, and the same unit, mended, too.
  expectEngineAnswers(ch);
  ASSERT_TRUE(sim_->loadScenarioFile(QUARVO_TEST_SCENARIOS "/torn-answers-mended.scn", &error)) << error;
  ASSERT_EQ(write(ch, request), 0) << api_->lastError();
  auto whole = answer(ch, idBytes(TornUnit::kResponse));
  ASSERT_TRUE(whole);
  EXPECT_EQ(dataOf(*whole), concat(idBytes(TornUnit::kResponse), TornUnit::payload()));
}

TEST_F(Flows, IsoBoxDropsTheTransmitAnswer) {
  const uint32_t ch = connect(ISO15765);
  ASSERT_EQ(flowControlFilter(ch, 0x7E8, 0x7E0), 0) << api_->lastError();
  const PASSTHRU_MSG request = msgOf(ISO15765, 0, concat(idBytes(0x7E0), {0x22, 0xF1, 0x90}));
  sim_->faults().dropAnswers(1);
  EXPECT_EQ(write(ch, request), int32_t(ERR_TIMEOUT));  // the box did not answer
  EXPECT_EQ(api_->lastError(), "ISO15765 : No response from Hardware 0 0");
  // The request went out all the same: its answer is there to read.
  EXPECT_TRUE(answer(ch, concat(idBytes(0x7E8), {0x62, 0xF1, 0x90})));
  expectEngineAnswers(ch);
}

}  // namespace
