#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vehicle/ecu.h"
#include "vehicle/scenario.h"

using boxsim::vehicle::Bytes;
using boxsim::vehicle::parseScenario;
using boxsim::vehicle::Scenario;

namespace {

TEST(Scenario, DefaultFileEqualsTheCompiledInText) {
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
  EXPECT_TRUE(sc.ecus[2].extendedIds);   // 18DA10F1
  EXPECT_FALSE(sc.ecus[0].extendedIds);  // 7E0
  EXPECT_EQ(sc.ecus[3].requestAddress, 0x40);
}

TEST(Scenario, ValuesOfEveryForm) {
  Scenario sc;
  std::string error;
  ASSERT_TRUE(parseScenario("[bus CAN2]\nbitrate = 250000\n"
                            "[ecu u]  ; comment\nbus = CAN2\nrequest = 0x7E3\nresponse = 7EB\n"
                            "pid.0c = 1af8\ndid.0001 = \"a # b\"\ndid.0002 = fill 3\n"
                            "pending.22 = 1\nids = 29\npadding = no\nstmin = F3\n",
                            &sc, &error))
      << error;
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
    std::optional<Bytes> answer;
  };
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
