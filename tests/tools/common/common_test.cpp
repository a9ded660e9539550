// The tools' foundation: JSON output, the command line, the user's settings,
// the worker's stop, the OBD messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/TestEnv.h"
#include "tools/CommandLine.h"
#include "tools/Json.h"
#include "tools/ObdMessage.h"
#include "tools/UserSettings.h"
#include "tools/Worker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives each helper through its public interface and compares exact results, mostly by looping
// over a table of inputs and expected outputs. The Settings tests share the registry hive that
// their fixture provides and look at one stored value from two sides: through UserSettings and
// through the registry key or the raw hive file. The Worker test runs its job beside the test's
// own thread, so what the job reports travels through atomics and is read after join. dataOf and
// messageOf convert between byte vectors and PASSTHRU_MSG for the OBD tests.
TEST(Json, EscapesWhatJsonRequiresAndKeepsOrder) {
  struct Case {
    std::string in, out;
  };
  // The length 5 is needed because a plain C string would end at the zero byte and lose the x. The
  // literal is split before "ber" because b and e are hex digits and would be read as part of
  // \xBC. The UTF-8 bytes must pass through unescaped.
  for (const Case& c : {Case{"plain", "\"plain\""}, Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                        Case{"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
                        Case{std::string("nul\0x", 5), "\"nul\\u0000x\""}, Case{"\x1f", "\"\\u001F\""},
                        Case{"Info \xC3\xBC" "ber", "\"Info \xC3\xBC" "ber\""}}) {
    EXPECT_EQ(tools::jsonQuote(c.in), c.out);
  }
  tools::Json rows = tools::Json::array();
  rows.push(tools::Json::object().set("found", true).set("ecus", 2u)).push(tools::Json());
  // The key z is set before a, so sorted output would fail the comparison. A default-made Json,
  // pushed as the second row, prints as null.
  tools::Json doc = tools::Json::object().set("z", "first").set("a", -1).set("rows", std::move(rows));
  EXPECT_EQ(doc.text(), R"({"z":"first","a":-1,"rows":[{"found":true,"ecus":2},null]})");
}

TEST(CommandLine, ParsesOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::string device;  // value of --device when ok
    std::string error;
  };
  const Case cases[] = {
      {{"p", "--scan", "--device", "Relay KV"}, true, "Relay KV", ""},
      {{"p", "--scan", "--device=Sim"}, true, "Sim", ""},
      {{"p", "--device"}, false, "", "--device needs a value"},
      {{"p", "--scan=1"}, false, "", "--scan takes no value"},
      {{"p", "--colour"}, false, "", "unknown option --colour"},
      {{"p", "scan"}, false, "", "unexpected argument 'scan'"},
  };
  for (const Case& c : cases) {
    // A new parser for each case keeps options and error text of one case out of the next. The
    // flag after the name says whether the option takes a value.
    tools::CommandLine cl({{"scan", false, ""}, {"device", true, ""}});
    EXPECT_EQ(cl.parse(static_cast<int>(c.args.size()), c.args.data()), c.ok) << c.error;
    if (c.ok) {
      EXPECT_TRUE(cl.has("scan") || cl.has("device"));
      EXPECT_EQ(cl.value("device"), c.device);
    } else {
      EXPECT_EQ(cl.error(), c.error);
    }
  }
}

class Settings : public testenv::EnvTest {};

TEST_F(Settings, LiveInTheUserHiveUnderCompanyProgramSection) {
  tools::UserSettings s("PTProbe", "Settings");
  // Nothing is stored yet, so the 7 passed in comes back. After the write the same call must give
  // 2, which shows that the default no longer wins.
  EXPECT_EQ(s.readDword("DeviceComboBox", 7), 7u);
  ASSERT_TRUE(s.writeDword("DeviceComboBox", 2));
  EXPECT_EQ(s.readDword("DeviceComboBox", 7), 2u);
  // Reading past UserSettings pins the full key path; if it changed, settings already stored would
  // no longer be found.
  auto key = plat::reg::Key::open(plat::reg::Root::CurrentUser,
                                  "Software\\Dravik Quarvo GmbH\\PTProbe\\Settings");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->getDword("DeviceComboBox"), 2u);
  // A value of another type reads as the default.
  key->setString("DeviceComboBox", "2");
  // The default is now 0, so neither the old 2 nor the text "2" turned into a number can pass for
  // it.
  EXPECT_EQ(s.readDword("DeviceComboBox", 0), 0u);
}

TEST_F(Settings, ABrokenHiveGivesDefaultsAndIsNeverWrittenOver) {
  const std::string hive = plat::reg::hivePath(plat::reg::Root::CurrentUser);
  { std::ofstream(hive) << "not a registry file\n"; }
  tools::UserSettings s("PTProbe", "Settings");
  EXPECT_EQ(s.readDword("DeviceComboBox", 5), 5u);
  // The write has to fail, because saving into a hive that could not be read would replace its
  // whole content with one value.
  EXPECT_FALSE(s.writeDword("DeviceComboBox", 1));
  EXPECT_EQ(testenv::readFile(hive), "not a registry file\n");
}

TEST(Worker, StopEndsAPauseAtOnceAndTheJobsResultArrives) {
  tools::Worker worker;
  // Both start values are ones the job must change: it returns 9 or 0 but not -1, and only a pause
  // cut short turns pauseCompleted false.
  std::atomic<int> finished{-1};
  std::atomic<bool> pauseCompleted{true};
  ASSERT_TRUE(worker.start(
      [&](tools::WorkerControl& control) {
        pauseCompleted = control.pause(3600 * 1000);  // an hour, even scaled
        return control.stopRequested() ? 9 : 0;
      },
      [&](int result) { finished = result; }));
  EXPECT_FALSE(worker.start([](tools::WorkerControl&) { return 0; }));  // one job at a time
  // Gives the job time to enter its pause, so the stop normally arrives in the middle of the wait
  // and not before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  worker.requestStop();
  EXPECT_EQ(worker.join(), 9);
  // Two seconds leave room for a busy machine and are still far below the hour of the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(pauseCompleted);
  // Read right after join, so the finish callback must have run by the time join returns.
  EXPECT_EQ(finished, 9);
  // The next job starts with the stop cleared.
  ASSERT_TRUE(worker.start([](tools::WorkerControl& c) { return c.pause(1) ? 1 : 2; }));
  EXPECT_EQ(worker.join(), 1);
}

Bytes dataOf(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + m.DataSize); }

// The bytes must fit into the Data array of the message. Fields not set here stay zero.
PASSTHRU_MSG messageOf(const Bytes& b, uint32_t rxStatus = 0) {
  PASSTHRU_MSG m{};
  m.RxStatus = rxStatus;
  std::copy(b.begin(), b.end(), m.Data);
  m.DataSize = static_cast<uint32_t>(b.size());
  return m;
}

TEST(ObdMessage, RequestsPerFamily) {
  struct Case {
    tools::ObdTarget target;
    Bytes data;
    Bytes expected;
  };
  // Each expected message is the target's header, then service 01, then the data. Only ISO14230
  // alters its header: one data byte leaves C2, two make it C3.
  const Case cases[] = {
      {{J1850PWM, tools::ObdFamily::J1850, {0x61, 0x6A, 0xF1}, 0}, {0x00}, {0x61, 0x6A, 0xF1, 0x01, 0x00}},
      {{ISO9141, tools::ObdFamily::Iso9141, {0x68, 0x6A, 0xF1}, 0}, {0x00}, {0x68, 0x6A, 0xF1, 0x01, 0x00}},
      // The format byte carries the length: C1 + number of data bytes.
      {{ISO14230, tools::ObdFamily::Iso14230, {0xC2, 0x33, 0xF1}, 0}, {0x00}, {0xC2, 0x33, 0xF1, 0x01, 0x00}},
      {{ISO14230, tools::ObdFamily::Iso14230, {0xC2, 0x33, 0xF1}, 0}, {0x0C, 0x0D}, {0xC3, 0x33, 0xF1, 0x01, 0x0C, 0x0D}},
      {{ISO15765, tools::ObdFamily::Iso15765, {0x18, 0xDB, 0x33, 0xF1}, 0x140}, {0x00},
       {0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    PASSTHRU_MSG m = tools::obdRequest(c.target, 0x01, c.data);
    EXPECT_EQ(dataOf(m), c.expected);
    EXPECT_EQ(m.ProtocolID, c.target.protocolId);
    EXPECT_EQ(m.TxFlags, c.target.txFlags);
  }
}

TEST(ObdMessage, AnswersAreToldApartAndUnitsNamedBySource) {
  using Kind = tools::ObdAnswer::Kind;
  struct Case {
    tools::ObdFamily family;
    Bytes message;
    Kind kind;
    uint32_t unit;
  };
  // A positive answer carries the service plus 40 hex, so 01 is answered by 41; a refusal is 7F,
  // the service and a code, where 78 means pending. The unit is the third header byte, or for
  // ISO15765 the whole four-byte identifier. In the ISO14230 rows, 86 holds the length 6 in
  // itself, while 80 is followed by a separate 06, which must be skipped before the service byte
  // is read.
  const Case cases[] = {
      {tools::ObdFamily::J1850, {0x41, 0x6B, 0x10, 0x41, 0x00, 0x88, 0, 0, 0}, Kind::Positive, 0x10},
      {tools::ObdFamily::Iso9141, {0x48, 0x6B, 0x18, 0x7F, 0x01, 0x78}, Kind::Pending, 0x18},
      {tools::ObdFamily::Iso9141, {0x48, 0x6B, 0x18, 0x7F, 0x01, 0x12}, Kind::Negative, 0x18},
      {tools::ObdFamily::Iso9141, {0x48, 0x6B, 0x18, 0x7F, 0x09, 0x78}, Kind::Other, 0x18},  // another service
      {tools::ObdFamily::Iso14230, {0x86, 0xF1, 0x10, 0x41, 0x00, 0x88, 0, 0, 0}, Kind::Positive, 0x10},
      // Format byte without length: a length byte follows the header.
      {tools::ObdFamily::Iso14230, {0x80, 0xF1, 0x11, 0x06, 0x41, 0x00, 0x88, 0, 0, 0}, Kind::Positive, 0x11},
      {tools::ObdFamily::Iso15765, {0x18, 0xDA, 0xF1, 0x10, 0x41, 0x00, 0x80}, Kind::Positive, 0x18DAF110},
      {tools::ObdFamily::Iso15765, {0x00, 0x00, 0x07, 0xE8}, Kind::Other, 0},  // no service byte
  };
  for (const Case& c : cases) {
    tools::ObdAnswer a = tools::readObdAnswer(c.family, messageOf(c.message), 0x01);
    EXPECT_EQ(a.kind, c.kind) << int(c.family) << " " << c.message.size();
    EXPECT_EQ(a.unit, c.unit);
  }
}

}  // namespace
