/*
 * Checks how scenario text becomes a description of simulated units and buses, and how a CAN unit
 * built from it answers requests. The parser tests feed in shipped files or short inline texts and
 * look at the resulting fields, or at the exact error string with its line. Command-line faults
 * are then applied to a parsed scenario in place. The service tests pass requests straight to
 * serve() of one unit, which keeps its session, lock and download state between calls, so the rows
 * of those tables must run in their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vehicle/ecu.h"
#include "vehicle/scenario.h"

using boxsim::vehicle::Bytes;
using boxsim::vehicle::parseScenario;
using boxsim::vehicle::Scenario;

namespace {

TEST(Scenario, DefaultFileEqualsTheCompiledInText) {
  // Opened in binary mode so that no line ending is translated before the byte-for-byte
  // comparison. An edit to the file or to the compiled-in text has to be made in both.
  std::ifstream f(std::string(QUARVO_SCENARIO_DIR) + "/default.scn", std::ios::binary);
  ASSERT_TRUE(f);
  std::ostringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), boxsim::vehicle::defaultScenarioText());
  Scenario sc;
  std::string error;
  ASSERT_TRUE(parseScenario(s.str(), &sc, &error)) << error;
  ASSERT_EQ(sc.ecus.size(), 5u);
  EXPECT_EQ(sc.ecus[0].dids.at(0xF1A0).size(), 4092u);
  // No key is needed for this: an identifier above 7FF, the largest of 11 bits, makes the unit a
  // 29-bit one.
  EXPECT_TRUE(sc.ecus[2].extendedIds);   // 18DA10F1
  EXPECT_FALSE(sc.ecus[0].extendedIds);  // 7E0
  EXPECT_EQ(sc.ecus[3].requestAddress, 0x40);
  // The low-speed lines are in the file too.
  ASSERT_EQ(sc.kline.size(), 2u);
  EXPECT_EQ(sc.kline[0].address, 0x10);
  EXPECT_EQ(sc.kline[0].baud, 10400);
  EXPECT_FALSE(sc.kline[1].answersFiveBaud);
  EXPECT_EQ(sc.kline[1].p2Ms, 45u);
  EXPECT_EQ(sc.kline[1].obd.pids.count(0x0C), 0u);  // listed PIDs replace the default ones
  EXPECT_EQ(sc.vpw.size(), 1u);
  EXPECT_EQ(sc.pwm.size(), 1u);
  ASSERT_EQ(sc.sci.size(), 2u);
  EXPECT_EQ(sc.sci[1].channel, 9);
}

// The second shipped vehicle: one unit on every bus, with their rates.
TEST(Scenario, EveryBusFile) {
  Scenario sc;
  std::string error;
  ASSERT_TRUE(boxsim::vehicle::loadScenarioFile(std::string(QUARVO_SCENARIO_DIR) + "/every-bus.scn", &sc,
                                                &error))
      << error;
  // CAN units of all three buses share one list and are told apart by their bus name, while each
  // kind of line has a list of its own.
  for (const char* bus : {"CAN1", "CAN2", "SWCAN"}) {
    EXPECT_TRUE(std::any_of(sc.ecus.begin(), sc.ecus.end(), [&](const auto& e) { return e.bus == bus; }))
        << bus;
  }
  EXPECT_EQ(sc.bus("CAN2")->bitRate, 250000u);
  ASSERT_EQ(sc.kline.size(), 1u);
  EXPECT_EQ(sc.kline[0].obd.raw.at({0x1A, 0x90}).size(), 2u + 17u);
  ASSERT_EQ(sc.vpw.size(), 1u);
  EXPECT_EQ(sc.vpw[0].bitRate, 41600);  // the bus's 4x rate
  EXPECT_EQ(sc.pwm.size(), 1u);
  ASSERT_EQ(sc.sci.size(), 1u);
  EXPECT_EQ(sc.sci[0].channel, 8);
}

TEST(Scenario, LineUnitsAndFaults) {
  Scenario sc;
  std::string error;
  // Number bases depend on the key: bitrate, p1 and late are decimal, while keyBytes is hex, so 94
  // becomes 0x94.
  ASSERT_TRUE(parseScenario("[ecu k]\nbus = KLINE\naddress = 11\nbitrate = 9600\nkeyBytes = 94 94\n"
                            "p1 = 2\nbrokenByte = 3\nlate = 100\n"
                            "[ecu v]\nbus = VPW\nsilent = yes\n"
                            "[bus VPW]\nbitrate = 41600\n"
                            "[ecu c]\nrequest = 7E0\nresponse = 7E8\noverflow = yes\nflowControl = no\n"
                            "bitrate = 250000\nanswer.3E00 = 7E 00\n"
                            "[bus CAN1]\nerrorFrames = 5\n",
                            &sc, &error))
      << error;
  const auto& k = sc.kline.at(0);
  EXPECT_EQ(k.baud, 9600);
  EXPECT_EQ(k.keyByte1, 0x94);
  // Given in milliseconds, kept in microseconds: 2 becomes 2000.
  EXPECT_EQ(k.p1Us, 2000u);
  EXPECT_EQ(k.brokenByte, 3);
  EXPECT_EQ(k.lateMs, 100u);
  EXPECT_TRUE(sc.vpw.at(0).silent);
  EXPECT_EQ(sc.vpw.at(0).bitRate, 41600);  // a bus section after the unit still counts
  const auto& c = sc.ecus.at(0);
  EXPECT_TRUE(c.overflow);
  EXPECT_FALSE(c.flowControl);
  EXPECT_EQ(c.bitRate, 250000u);
  // The hex digits after "answer." are the whole request and become the key of the map; the value
  // is the literal reply.
  EXPECT_EQ(c.raw.at({0x3E, 0x00}), (Bytes{0x7E, 0x00}));
  EXPECT_EQ(sc.bus("CAN1")->errorFrames, 5u);

  struct Case {
    const char* text;
    const char* error;
  };
  // A key is judged by the kind of its section: keyBytes is accepted on KLINE above but unknown on
  // VPW, and errorFrames is accepted on CAN1 but unknown on KLINE. Lines count from 1, with the
  // section header as the first.
  const Case cases[] = {
      {"[ecu v]\nbus = VPW\nkeyBytes = 08 08\n", "line 3: unknown key 'keyBytes'"},
      {"[ecu s]\nbus = SCI\nbitrate = 7812\n", "line 3: SCI units answer at the tester's rate"},
      {"[ecu s]\nbus = SCI\nchannel = SCI_C\n", "line 3: unknown SCI channel 'SCI_C'"},
      {"[ecu k]\nbus = KLINE\nkeyBytes = 08\n", "line 3: expected two bytes, got '08'"},
      {"[ecu k]\nbus = KLINE\nbitrate = 300000\n", "line 3: number out of range '300000'"},
      {"[bus KLINE]\nerrorFrames = 1\n", "line 2: unknown key 'errorFrames'"},
      {"[ecu k]\nbus = LIN\n", "line 2: unknown bus 'LIN'"},
  };
  for (const auto& e : cases) {
    Scenario s2;
    std::string err;
    EXPECT_FALSE(parseScenario(e.text, &s2, &err)) << e.text;
    EXPECT_EQ(err, e.error) << e.text;
  }
}

// The command line's vehicle faults, applied to a scenario.
TEST(Scenario, FaultsOfTheCommandLine) {
  Scenario sc = boxsim::vehicle::defaultScenario();
  std::string error;
  // A spec is the kind, then a unit or bus name, then a number where the kind takes one. The
  // faults add up in the same scenario, as the checks after the loop show.
  for (const char* spec : {"silent:engine", "late:vpw-pcm:250", "broken-byte:kline-engine:4",
                           "error-frames:CAN2:7", "error-frames:SWCAN:1"}) {
    EXPECT_TRUE(boxsim::vehicle::applyFault(sc, spec, &error)) << spec << ": " << error;
  }
  EXPECT_TRUE(sc.ecus.at(0).silent);
  EXPECT_EQ(sc.vpw.at(0).lateMs, 250u);
  EXPECT_EQ(sc.kline.at(0).brokenByte, 4);
  EXPECT_EQ(sc.bus("CAN2")->errorFrames, 7u);
  EXPECT_EQ(sc.bus("SWCAN")->errorFrames, 1u);  // a bus the file did not list
  struct Case {
    const char* spec;
    const char* error;
  };
  // The messages tell a missing unit from one of the wrong kind: "engine" exists, since
  // silent:engine worked above, but it is not a K-line unit and so has no byte to break.
  for (const Case c : {Case{"silent:nobody", "fault 'silent:nobody': no unit of that name"},
                       Case{"broken-byte:engine:1", "fault 'broken-byte:engine:1': no K-line unit of that name"},
                       Case{"error-frames:KLINE:1", "fault 'error-frames:KLINE:1': not a CAN bus"},
                       Case{"late:engine:x", "fault 'late:engine:x': bad number 'x'"},
                       Case{"loud:engine", "fault 'loud:engine': expected silent:UNIT, late:UNIT:MS, "
                                           "broken-byte:UNIT:N or error-frames:BUS:N"}}) {
    EXPECT_FALSE(boxsim::vehicle::applyFault(sc, c.spec, &error)) << c.spec;
    EXPECT_EQ(error, c.error);
  }
}

// A programming unit: RequestDownload, TransferData, RequestTransferExit.
TEST(EcuServices, FlashProgramming) {
  Scenario sc;
  std::string error;
  ASSERT_TRUE(parseScenario("[ecu f]\nrequest = 7E3\nresponse = 7EB\nflash = 10\n", &sc, &error)) << error;
  auto bus = std::make_shared<boxsim::can::CanBus>("T", 500000);
  boxsim::vehicle::Ecu ecu(sc.ecus[0], bus);
  // The 0x44 announces four address bytes and four size bytes, so 00 00 10 00 is the address and
  // 00 00 00 08 the size.
  const Bytes download{0x34, 0x00, 0x44, 0, 0, 0x10, 0, 0, 0, 0, 8};  // 8 bytes at 0x1000
  struct Case {
    Bytes request;
    Bytes answer;
  };
  // One unit serves all rows. With flash = 10 a size of 11 is refused and 8 is accepted. In the
  // first download the repeated block 1 is acknowledged without being stored again, so 0x37 finds
  // 4 of 8 bytes and fails. The second download starts again at counter 1; its 9-byte block is
  // refused without using up the counter, so block 1 can follow, then block 2 completes the 8
  // bytes.
  const Case cases[] = {
      {download, {0x7F, 0x34, 0x22}},                          // not in the programming session
      {{0x36, 0x01, 1, 2}, {0x7F, 0x36, 0x24}},                // no download running
      {{0x10, 0x02}, {0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}},
      {{0x34, 0x00, 0x44, 0, 0, 0x10, 0, 0, 0, 0, 11}, {0x7F, 0x34, 0x70}},  // more than it takes
      {{0x34, 0x00, 0x44, 0, 0}, {0x7F, 0x34, 0x13}},
      {download, {0x74, 0x20, 0x0F, 0xFF}},
      {{0x36, 0x02, 1, 2}, {0x7F, 0x36, 0x73}},                // wrong counter
      {{0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},
      {{0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},                // repeated: taken once
      {{0x37}, {0x7F, 0x37, 0x72}},                            // 4 of 8 bytes
      {download, {0x74, 0x20, 0x0F, 0xFF}},
      {{0x36, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x7F, 0x36, 0x71}},  // past the size
      {{0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},
      {{0x36, 0x02, 5, 6, 7, 8}, {0x76, 0x02}},
      {{0x37}, {0x77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    EXPECT_EQ(ecu.serve(c.request, false), std::optional<Bytes>(c.answer));
  }
  // The image holds the second download alone. Two downloads were accepted but one was completed,
  // and the counter gives the completed ones.
  EXPECT_EQ(ecu.flashImage(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ecu.downloads(), 1u);
}

TEST(Scenario, ValuesOfEveryForm) {
  Scenario sc;
  std::string error;
  // Hex is taken in either case, with or without spaces or a 0x prefix. A semicolon starts a
  // comment, but a # inside quotes stays part of the value. ids = 29 makes 7E3 a 29-bit identifier
  // although it would fit into 11 bits.
  ASSERT_TRUE(parseScenario("[bus CAN2]\nbitrate = 250000\n"
                            "[ecu u]  ; comment\nbus = CAN2\nrequest = 0x7E3\nresponse = 7EB\n"
                            "pid.0c = 1af8\ndid.0001 = \"a # b\"\ndid.0002 = fill 3\n"
                            "pending.22 = 1\nids = 29\npadding = no\nstmin = F3\n",
                            &sc, &error))
      << error;
  // A bus gets an entry here because a section names it; CAN1 has none and is not listed.
  ASSERT_EQ(sc.buses.size(), 1u);
  EXPECT_EQ(sc.buses[0].bitRate, 250000u);
  const auto& e = sc.ecus.at(0);
  EXPECT_EQ(e.bus, "CAN2");
  EXPECT_EQ(e.requestId, 0x7E3u);
  EXPECT_EQ(e.pids.at(0x0C), (Bytes{0x1A, 0xF8}));
  EXPECT_EQ(e.dids.at(1), (Bytes{'a', ' ', '#', ' ', 'b'}));
  EXPECT_EQ(e.dids.at(2), (Bytes{0, 1, 2}));
  EXPECT_EQ(e.pending.at(0x22), 1u);
  EXPECT_TRUE(e.extendedIds);
  EXPECT_FALSE(e.padding);
  EXPECT_EQ(e.stmin, 0xF3);
}

TEST(Scenario, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some values sit just past a limit: 20000000 is one above the largest 29-bit identifier, and
  // fill 4093 one above the longest data. A missing response shows up only when the section ends,
  // yet the error names the line of the unit's header; a duplicate unit is reported at its second
  // header.
  const Case cases[] = {
      {"[ecu a]\nrequest = 7E0\nresponse = 7E8\ncolour = red\n", "line 4: unknown key 'colour'"},
      {"request = 7E0\n", "line 1: key outside a section"},
      {"[ecu a]\nrequest = 7G0\n", "line 2: bad identifier '7G0'"},
      {"[ecu a]\nrequest = 20000000\n", "line 2: identifier out of range '20000000'"},
      {"\n[ecu a]\nresponse = 7E8\n[ecu b]\n", "line 2: unit 'a' needs request and response"},
      {"[bus CAN9]\n", "line 1: unknown bus 'CAN9'"},
      {"[ecu a\n", "line 1: unterminated section header"},
      {"[ecu a]\nrequest = 7E0\nresponse = 7E8\n[ecu a]\n", "line 4: unit 'a' defined twice"},
      {"[ecu a]\ndid.F1A0 = fill 4093\n", "line 2: data longer than 4092 bytes"},
      {"[ecu a]\npid.0C = 1A F\n", "line 2: bad hex data '1A F'"},
      {"[ecu a]\nvin = \"SHORT\"\n", "line 2: a VIN has 17 characters"},
      {"[ecu a]\nrequest\n", "line 2: expected key = value"},
      {"[bus CAN1]\nbitrate = 100\n", "line 2: bit rate out of range '100'"},
      {"[ecu a]\nrequest = 6F1\nresponse = 640\nrequestAddress = 40\n",
       "line 1: unit 'a' needs both requestAddress and responseAddress"},
  };
  for (const auto& c : cases) {
    Scenario sc;
    sc.ecus.resize(7);  // left as it was on failure
    std::string error;
    EXPECT_FALSE(parseScenario(c.text, &sc, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(sc.ecus.size(), 7u);
  }
}

// The services of a unit, without a bus in between.
TEST(EcuServices, AnswersAndNegativeResponses) {
  Scenario sc;
  std::string error;
  ASSERT_TRUE(parseScenario("[ecu a]\nrequest = 7E0\nresponse = 7E8\nfunctional = 7DF\n"
                            "pid.05 = 7B\npid.0C = 1A F8\npid.21 = 00 10\ndid.F190 = 41 42\nseed = 1234\n",
                            &sc, &error))
      << error;
  auto bus = std::make_shared<boxsim::can::CanBus>("T", 500000);
  boxsim::vehicle::Ecu ecu(sc.ecus[0], bus);
  struct Case {
    Bytes request;
    bool functional;
    // An empty optional means that the unit sends nothing at all, unlike a negative response,
    // which is an answer starting with 7F.
    std::optional<Bytes> answer;
  };
  // In the PID bitmap the top bit of the first byte is PID 01, so 05 gives 0x08 there and 0C gives
  // 0x10 in the second byte. Errors 11 and 31 are dropped for functional requests. Order matters
  // from the first 2E on: the write is refused while locked, the key ED CB (complement of 12 34)
  // is refused before a seed was asked for, and after a wrong key the test requests a seed again.
  // The unlocked write then replaces two bytes of F190 by one.
  const Case cases[] = {
      // PID 00: 05 and 0C in range 01-20, bit 0 says 21-40 has more.
      {{0x01, 0x00}, false, Bytes{0x41, 0x00, 0x08, 0x10, 0x00, 0x01}},
      {{0x01, 0x20}, false, Bytes{0x41, 0x20, 0x80, 0x00, 0x00, 0x00}},
      {{0x01, 0x05, 0x0C}, false, Bytes{0x41, 0x05, 0x7B, 0x0C, 0x1A, 0xF8}},
      {{0x01, 0x0D}, true, std::nullopt},                     // functional: silent
      {{0x01, 0x0D}, false, Bytes{0x7F, 0x01, 0x31}},
      {{0x09, 0x02}, false, Bytes{0x7F, 0x09, 0x31}},         // no VIN configured
      {{0x10, 0x03}, false, Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
      {{0x10, 0x83}, false, std::nullopt},                    // positive answer suppressed
      {{0x10, 0x09}, false, Bytes{0x7F, 0x10, 0x12}},
      {{0x3E, 0x00}, true, Bytes{0x7E, 0x00}},
      {{0x3E, 0x80}, false, std::nullopt},
      {{0x22, 0xF1, 0x90}, false, Bytes{0x62, 0xF1, 0x90, 0x41, 0x42}},
      {{0x22, 0xF1}, false, Bytes{0x7F, 0x22, 0x13}},
      {{0x22, 0x12, 0x34}, false, Bytes{0x7F, 0x22, 0x31}},
      {{0x2E, 0xF1, 0x90, 0x01}, false, Bytes{0x7F, 0x2E, 0x33}},  // locked
      {{0x27, 0x02, 0xED, 0xCB}, false, Bytes{0x7F, 0x27, 0x24}},  // key before seed
      {{0x27, 0x01}, false, Bytes{0x67, 0x01, 0x12, 0x34}},
      {{0x27, 0x02, 0x00, 0x00}, false, Bytes{0x7F, 0x27, 0x35}},
      {{0x27, 0x01}, false, Bytes{0x67, 0x01, 0x12, 0x34}},
      {{0x27, 0x02, 0xED, 0xCB}, false, Bytes{0x67, 0x02}},
      {{0x2E, 0xF1, 0x90, 0x01}, false, Bytes{0x6E, 0xF1, 0x90}},
      {{0x22, 0xF1, 0x90}, false, Bytes{0x62, 0xF1, 0x90, 0x01}},
      {{0x85, 0x01}, false, Bytes{0x7F, 0x85, 0x11}},
      {{0x85, 0x01}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    EXPECT_EQ(ecu.serve(c.request, c.functional), c.answer);
  }
}

}  // namespace
