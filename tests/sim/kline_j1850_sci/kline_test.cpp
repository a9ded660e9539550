// The box's K-line firmware against the simulated K-line and its units,
// driven with raw command frames.
#include <gtest/gtest.h>

#include "kline/kline_wire.h"
#include "line_rig.h"

namespace {

using namespace linetest;

constexpr uint8_t kIso9141 = 3;
constexpr uint8_t kIso14230 = 4;
// W5 and TIDLE are the idle times before a five-baud and a fast initialisation. The tests set them
// to 20 ms to shorten the wait; the firmware's own W5 is 300 ms.
constexpr uint32_t kW5 = 18, kTIdle = 19, kLoopback = 3, kP3Min = 10;

// The checksum is the low byte of the sum of all bytes before it: 83 F1 10 C1 E9 8F add up to
// 0x3BD, so 0xBD is appended.
Bytes withCs(const Bytes& b) { return boxsim::kline::withChecksum(b); }

TEST(KLine, FiveBaudInitAt33GivesKeyBytesAndTwoUnitsAnswerOneRequest) {
  LineRig rig;
  rig.start(kIso9141);
  rig.setConfig(kIso9141, {{kW5, 20}});
  rig.passAll(kIso9141);

  const auto t0 = Clock::now();
  ASSERT_EQ(rig.command(kIso9141, 0x0B, {0x33}), Bytes{1});
  // The poll answers a status (2 running, 1 done, 0 failed) and two key bytes, which stay zero
  // unless the initialisation succeeds.
  EXPECT_EQ(rig.command(kIso9141, 0x28), (Bytes{2, 0, 0}));  // still running
  EXPECT_EQ(rig.pollUntilDone(kIso9141, 0x28, 8000), (Bytes{1, 0x08, 0x08}));
  // The address byte alone takes 2 s at 5 baud.
  EXPECT_GE(msSince(t0), 2000);

  rig.transmit(kIso9141, 0, {0x68, 0x6A, 0xF1, 0x01, 0x00});
  // Each answer comes with its start-of-message indication first.
  std::vector<Bytes> answers;
  // message() takes out the first frame with the wanted status and leaves the others queued, so
  // each turn gets the next indication and the next full message in order of arrival: unit 0x10
  // first, then 0x18.
  for (int i = 0; i < 2; ++i) {
    auto som = rig.message(kIso9141, 0x02);
    auto full = rig.message(kIso9141, 0x00);
    ASSERT_TRUE(som && full);
    EXPECT_EQ(som->data, Bytes{full->data[0]});
    answers.push_back(full->data);
  }
  EXPECT_EQ(answers[0], withCs({0x48, 0x6B, 0x10, 0x41, 0x00, 0x88, 0x18, 0x00, 0x00}));
  EXPECT_EQ(answers[1], withCs({0x48, 0x6B, 0x18, 0x41, 0x00, 0x88, 0x08, 0x00, 0x00}));
  EXPECT_FALSE(rig.message(kIso9141, 0x00, 200));  // nothing else
}

TEST(KLine, FastInitAnswersStartCommunicationThenRequests) {
  LineRig rig;
  rig.start(kIso14230);
  rig.setConfig(kIso14230, {{kTIdle, 20}});
  rig.passAll(kIso14230);

  ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x00, 0x81, 0x10, 0xF1, 0x81}), Bytes{1});
  const Bytes a = rig.pollUntilDone(kIso14230, 0x27, 3000);
  // One status byte and a four-byte time stamp, then the unit's six-byte answer with its checksum.
  ASSERT_EQ(a.size(), 5u + 7u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(Bytes(a.begin() + 5, a.end()), withCs({0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
  // The init answer's time stamp is the box's time in microseconds: recent.
  const uint32_t stampUs = a[1] | a[2] << 8 | a[3] << 16 | uint32_t(a[4]) << 24;
  EXPECT_GT(stampUs, 0u);

  // The StartCommunication answer was the init's, not a received message.
  EXPECT_FALSE(rig.message(kIso14230, 0x00, 100));
  rig.transmit(kIso14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0C});
  auto full = rig.message(kIso14230, 0x00);
  ASSERT_TRUE(full);
  // The last two data bytes are the engine speed in quarter revolutions: 0x0C80 = 3200, and 3200 /
  // 4 = 800. The format byte 0x84 announces the four data bytes after the addresses.
  EXPECT_EQ(full->data, withCs({0x84, 0xF1, 0x10, 0x41, 0x0C, 0x0C, 0x80}));  // 800 rpm
}

TEST(KLine, FastInitWithoutResponseWantedEndsAfterTheMessage) {
  LineRig rig;
  rig.start(kIso14230);
  rig.setConfig(kIso14230, {{kTIdle, 20}});
  rig.passAll(kIso14230);
  // No start message at all (four zero bytes) and no response wanted.
  ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x10, 0, 0, 0, 0}), Bytes{1});
  const Bytes a = rig.pollUntilDone(kIso14230, 0x27, 3000);
  // Only the status and the time stamp come back; with no response wanted, no answer bytes follow
  // them.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], 1);
}

// One way to initialise a channel: code starts it with payload, and poll is the command that asks
// how it went.
struct Unanswered {
  const char* name;
  uint8_t code, poll;
  Bytes payload;
};

TEST(KLine, InitialisationsNobodyAnswersEndFailed) {
  auto config = boxsim::line::LineVehicleConfig::defaults();
  // Both kinds are switched off in every unit, so the same configuration serves both cases; each
  // case builds its own rig from it.
  for (auto& u : config.kline) u.answersFiveBaud = u.answersFastInit = false;
  const Unanswered cases[] = {
      {"five-baud", 0x0B, 0x28, {0x33}},
      {"fast", 0x0C, 0x27, {0x00, 0xC1, 0x33, 0xF1, 0x81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRig rig(config);
    rig.start(kIso14230);
    rig.setConfig(kIso14230, {{kW5, 20}, {kTIdle, 20}});
    ASSERT_EQ(rig.command(kIso14230, c.code, c.payload), Bytes{1});
    const Bytes a = rig.pollUntilDone(kIso14230, c.poll, 8000);
    ASSERT_FALSE(a.empty());
    // Only the status is compared, because the two polls answer in different layouts: key bytes
    // for five-baud, time stamp and message for fast.
    EXPECT_EQ(a[0], 0) << "status of the poll";
  }
}

TEST(KLine, FiveBaudAtAnAddressNobodyHasFails) {
  LineRig rig;
  rig.start(kIso9141);
  rig.setConfig(kIso9141, {{kW5, 20}});
  ASSERT_EQ(rig.command(kIso9141, 0x0B, {0x42}), Bytes{1});
  // The units do answer five-baud here, so the address alone makes it fail. A failed poll keeps
  // its three bytes, with zero key bytes.
  EXPECT_EQ(rig.pollUntilDone(kIso9141, 0x28, 8000), (Bytes{0, 0, 0}));
}

TEST(KLine, RequestsBeforeAnyInitialisationAreNotAnswered) {
  LineRig rig;
  rig.start(kIso9141);
  // With every message let through, silence can only mean that no unit answered; the same request
  // gets two answers after a five-baud initialisation.
  rig.passAll(kIso9141);
  rig.transmit(kIso9141, 0, {0x68, 0x6A, 0xF1, 0x01, 0x00});
  EXPECT_FALSE(rig.message(kIso9141, 0x00, 300));
}

TEST(KLine, AnswerArrivesNoEarlierThanTheBytesTravel) {
  LineRig rig;
  rig.start(kIso14230);
  rig.setConfig(kIso14230, {{kTIdle, 20}});
  rig.passAll(kIso14230);
  ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x00, 0x81, 0x10, 0xF1, 0x81}), Bytes{1});
  ASSERT_EQ(rig.pollUntilDone(kIso14230, 0x27, 3000).at(0), 1);

  const auto t0 = Clock::now();
  rig.transmit(kIso14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0D});
  auto som = rig.message(kIso14230, 0x02);
  auto full = rig.message(kIso14230, 0x00);
  ASSERT_TRUE(som && full);
  // Request: 6 bytes at 10400 baud with P4_MIN 5 ms between them (~31 ms);
  // the unit's P2 of 30 ms; the answer: 7 bytes (~7 ms).
  EXPECT_GE(msSince(t0), 31 + 30 + 6);
  // The answer's own time stamps (100 us) span its 7 bytes: end - start.
  EXPECT_GE(full->stamp - full->second, 60u);
  // Seven bytes of ten bits at 10400 baud take about 6.7 ms, or 67 steps, well inside the bounds
  // of 60 and 500.
  EXPECT_LE(full->stamp - full->second, 500u);
  // Start of message: the first byte's end is one byte (~1 ms) after the start.
  EXPECT_NEAR(double(som->stamp), double(full->second), 1.0);
  // The start-of-message record has its stamps the other way round from the full message: stamp is
  // the start, second the end of the first byte. Ten bits at 10400 baud are 0.96 ms, or 9.6 steps.
  EXPECT_NEAR(double(som->second - som->stamp), 9.6, 2.0);
}

TEST(KLine, EchoCarriesTheChecksumUnlessTheChannelHasNone) {
  struct Case {
    uint32_t connectFlags;
    Bytes echoed;
  };
  const Bytes msg{0x68, 0x6A, 0xF1, 0x01, 0x00};
  // Connect flag 0x200 opens the channel without checksum handling, so the message is echoed
  // exactly as it was given.
  const Case cases[] = {{0, withCs(msg)}, {0x200, msg}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectFlags);
    LineRig rig;
    rig.start(kIso9141, c.connectFlags);
    rig.setConfig(kIso9141, {{kLoopback, 1}, {kP3Min, 0}});
    // Flag 0x80 makes this a blocking write, which command 0x07 polls. There 2 means transmitted,
    // whereas in the initialisation polls 2 means still running.
    rig.transmit(kIso9141, 0x80, msg);
    auto echo = rig.message(kIso9141, 0x01);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, c.echoed);
    // The blocking write's status poll reports it transmitted.
    EXPECT_EQ(rig.command(kIso9141, 0x07), Bytes{2});
  }
}

TEST(KLine, GetConfigAnswersTheFirmwareTimings) {
  LineRig rig;
  rig.start(kIso9141);
  rig.setConfig(kIso9141, {{17, 40}});  // W4
  Bytes req;
  // The request has the same id and value pairs as the answer, with zero in place of each value;
  // the answer keeps the order of the ids.
  for (uint32_t id : {1u, 14u, 15u, 16u, 17u, 18u}) req = cat({req, u32(id), u32(0)});
  const Bytes want = cat({u32(1), u32(10400), u32(14), u32(300), u32(15), u32(20), u32(16), u32(20),
                          u32(17), u32(40), u32(18), u32(300)});
  EXPECT_EQ(rig.command(kIso9141, 0x09, req), want);
}

TEST(KLine, MultiplexerRefusesGroundAndBatteryPins) {
  LineRig rig;
  rig.start(kIso9141);
  EXPECT_EQ(rig.command(kIso9141, 0x1F, {7}), Bytes{1});
  // On the diagnostic connector, pins 4 and 5 are grounds and pin 16 is battery voltage.
  for (uint8_t pin : {4, 5, 16}) EXPECT_EQ(rig.command(kIso9141, 0x1F, {pin}), Bytes{0}) << int(pin);
}

TEST(KLine, PeriodicMessageGoesOutAtItsIntervalUntilStopped) {
  LineRig rig;
  rig.start(kIso9141);
  rig.setConfig(kIso9141, {{kLoopback, 1}, {kP3Min, 0}});
  // Slot 1, 50 ms, a tester-present message.
  ASSERT_EQ(rig.command(kIso9141, 0x15, {1, 50, 0, 0x68, 0x6A, 0xF1, 0x3E}), Bytes{1});
  // The interval in the command is two bytes, low first: 50, 0 is 50 ms. 500 ms therefore hold ten
  // intervals, and a first message sent at once makes eleven at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(rig.command(kIso9141, 0x16, {1}), Bytes{1});
  int echoes = 0;
  while (rig.message(kIso9141, 0x01, 100)) ++echoes;
  // The lower bound leaves room for the time each message spends on the line and for late wake-ups
  // of the threads.
  EXPECT_GE(echoes, 5);
  EXPECT_LE(echoes, 11);
  EXPECT_FALSE(rig.message(kIso9141, 0x01, 200)) << "stopped";
}

TEST(KLine, BlockFilterWinsOverPassFilter) {
  LineRig rig;
  rig.start(kIso14230);
  rig.setConfig(kIso14230, {{kTIdle, 20}});
  rig.passAll(kIso14230);
  // Block the answers of unit 0x10 (third byte).
  ASSERT_EQ(rig.command(kIso14230, 0x1C, {1, 0, 0, 0x10}), Bytes{1});
  // 0x1C set the pattern and this sets the mask: zero bytes match anything, 0xFF demands an exact
  // third byte, which is the sender in 83 F1 10. The command after it gives slot 1 type 2, block,
  // where passAll() gave slot 0 type 1, pass.
  ASSERT_EQ(rig.command(kIso14230, 0x1D, {1, 0, 0, 0xFF}), Bytes{1});
  ASSERT_EQ(rig.command(kIso14230, 0x17, {1, 2}), Bytes{1});
  ASSERT_EQ(rig.command(kIso14230, 0x0C, {0x00, 0x81, 0x10, 0xF1, 0x81}), Bytes{1});
  // The filter does not touch the initialisation, whose answer comes through the poll and not as a
  // received message.
  ASSERT_EQ(rig.pollUntilDone(kIso14230, 0x27, 3000).at(0), 1);
  rig.transmit(kIso14230, 0, {0xC2, 0x33, 0xF1, 0x01, 0x0D});
  EXPECT_FALSE(rig.message(kIso14230, 0x00, 300));
  // The wait above has already given the indication time to arrive, so a look at the queue with no
  // timeout is enough; a blocked message must not announce its start either.
  EXPECT_FALSE(rig.message(kIso14230, 0x02, 0));
}

}  // namespace
