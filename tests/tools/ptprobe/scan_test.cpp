// The protocol scan and the hardware test against the box simulator, through
// passthru32.so and linknet.so loaded by path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "DeviceCatalog.h"
#include "HwTest.h"
#include "Scanner.h"
#include "can/can_firmware.h"
#include "platform/time.h"
#include "tools/SimDevice.h"
#include "vehicle/scenario.h"

namespace {

using ptprobe::ScanOutcome;
using ptprobe::ScanResult;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRow15765 = 1u << 5, kRow29Bit = 1u << 6;

// The stop switch of a scan run on the test's thread.
class TestControl : public tools::WorkerControl {
 public:
  bool stopRequested() const override { return stop.load(); }
  bool pause(uint32_t ms) override {
    if (!stop.load()) plat::pause(ms);
    return !stop.load();
  }
  std::atomic<bool> stop{false};
};

class Observer : public ptprobe::ScanObserver {
 public:
  std::function<void(size_t)> onStart;
  std::vector<size_t> started, finished;
  void rowStarted(size_t row) override {
    started.push_back(row);
    if (onStart) onStart(row);
  }
  void rowFinished(size_t row, const ptprobe::RowResult&) override { finished.push_back(row); }
};

class Scan : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    port_ = sim_.startTcp("127.0.0.1", 0);
    ASSERT_NE(port_, 0);
    testenv::writeSimDeviceKey("Sim", port_);
  }

  // The default vehicle's CAN units changed by edit (scenario text in, out).
  void scenario(const std::function<std::string(std::string)>& edit) {
    std::string error;
    ASSERT_TRUE(sim_.can().loadScenario(edit(boxsim::vehicle::defaultScenarioText()), &error)) << error;
  }

  ScanResult scan(const std::string& device = "Sim", ptprobe::ScanOptions options = {}) {
    ptprobe::LoadedDevice d = ptprobe::loadDevice(device);
    return ptprobe::runScan(d.api, device, control_, &observer_, options);
  }

  static std::vector<std::string> units(const ScanResult& r, size_t row) {
    std::vector<std::string> out;
    for (uint32_t u : r.rows[row].units) {
      char text[16];
      std::snprintf(text, sizeof text, "%X", u);
      out.push_back(text);
    }
    return out;
  }

  boxsim::Simulator sim_;
  uint16_t port_ = 0;
  TestControl control_;
  Observer observer_;
};

TEST_F(Scan, DefaultVehicleAnswersOnEveryRow) {
  const ScanResult r = scan();
  ASSERT_EQ(r.outcome, ScanOutcome::Found) << r.openText;
  EXPECT_EQ(r.exitCode(), 0);
  const std::vector<std::vector<std::string>> expected = {
      {"10"}, {"10"}, {"10", "18"}, {"10", "18"}, {"10", "18"}, {"7E8", "7E9"}, {"18DAF110"}};
  for (size_t i = 0; i < ptprobe::kRows; ++i) {
    SCOPED_TRACE(ptprobe::kScanTable[i].rowText);
    EXPECT_TRUE(r.rows[i].found) << r.rows[i].error;
    EXPECT_EQ(units(r, i), expected[i]);
  }
  EXPECT_EQ(observer_.started, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(observer_.finished, observer_.started);
  EXPECT_EQ(r.firmwareVersion, "1.00 SIM");
  EXPECT_EQ(r.batteryMv, 12600u);
  EXPECT_FALSE(r.stopped);
}

// Units on 29-bit identifiers answer on 18 DA F1 xx: each unit found is
// counted, a silent bus is "No" without an error.
TEST_F(Scan, TwentyNineBitRowCountsUnitsOrStaysSilent) {
  scenario([](std::string s) {
    return s + "\n[ecu gearbox29]\nbus = CAN1\nrequest = 18DA18F1\nresponse = 18DAF118\n"
               "functional = 18DB33F1\npid.01 = 00 07 65 00\n";
  });
  ScanResult r = scan("Sim", {.rows = kRow29Bit});
  EXPECT_TRUE(r.rows[6].found);
  auto found = units(r, 6);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"18DAF110", "18DAF118"}));

  scenario([](std::string s) {
    const size_t body = s.find("[ecu body]"), next = s.find("[ecu", body + 1);
    return s.erase(body, next - body);
  });
  r = scan("Sim", {.rows = kRow29Bit});
  EXPECT_FALSE(r.rows[6].found);
  EXPECT_TRUE(r.rows[6].units.empty());
  EXPECT_EQ(r.rows[6].error, "");
  EXPECT_EQ(r.outcome, ScanOutcome::NothingFound);
  EXPECT_EQ(r.exitCode(), 1);
}

// Every frame of the box sent twice: each unit answers twice, counts once.
TEST_F(Scan, AUnitAnsweringTwiceCountsOnce) {
  sim_.faults().duplicateAnswers(100000);
  const ScanResult r = scan("Sim", {.rows = kRow15765});
  EXPECT_TRUE(r.rows[5].found) << r.rows[5].error;
  EXPECT_EQ(units(r, 5), (std::vector<std::string>{"7E8", "7E9"}));
}

// "Response pending" extends the wait for the real answer; a unit that
// keeps sending it cannot hold the scan longer than the request's bound.
TEST_F(Scan, ResponsePendingIsWaitedForButBounded) {
  scenario([](std::string s) { return s.insert(s.find("seed = 3A5C"), "pending.01 = 3\n"); });
  ScanResult r = scan("Sim", {.rows = kRow15765});
  auto found = units(r, 5);
  EXPECT_EQ(found, (std::vector<std::string>{"7E9", "7E8"}));  // the engine after its three 7F 01 78

  scenario([](std::string s) { return s.insert(s.find("seed = 3A5C"), "pending.01 = 400\n"); });  // 20 s
  const auto t0 = Clock::now();
  r = scan("Sim", {.requestBoundMs = 1500, .rows = kRow15765});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(units(r, 5), (std::vector<std::string>{"7E9"}));
  EXPECT_TRUE(r.rows[5].found);
  EXPECT_LT(took, 4000);
}

TEST_F(Scan, StopEndsTheScanAfterTheCurrentRow) {
  observer_.onStart = [this](size_t row) {
    if (row == 5) control_.stop = true;
  };
  const ScanResult r = scan("Sim", {.rows = kRow15765 | kRow29Bit});
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.rows[5].found);
  EXPECT_TRUE(r.rows[6].units.empty());
  EXPECT_EQ(observer_.started, (std::vector<size_t>{5}));
}

TEST_F(Scan, UnplugDuringTheScanIsNotConnected) {
  observer_.onStart = [this](size_t row) {
    if (row == 6) sim_.stop();  // the box is gone: the link cannot come back
  };
  const ScanResult r = scan("Sim", {.rows = kRow15765 | kRow29Bit});
  EXPECT_TRUE(r.rows[5].found);
  EXPECT_EQ(r.outcome, ScanOutcome::NotConnected);
  EXPECT_EQ(r.exitCode(), 8);
  EXPECT_NE(r.rows[6].error.find("0x08"), std::string::npos) << r.rows[6].error;
}

// A row whose set-up fails is skipped with the reason; the scan goes on.
TEST_F(Scan, ARowThatCannotBeSetUpIsSkipped) {
  sim_.stop();
  boxsim::BoxConfig config;
  config.startResults[2] = 3;  // J1850 PWM refused by the box
  boxsim::Simulator refusing(config);
  const uint16_t port = refusing.startTcp("127.0.0.1", 0);
  testenv::writeSimDeviceKey("Refusing", port);
  ptprobe::LoadedDevice d = ptprobe::loadDevice("Refusing");
  const ScanResult r = ptprobe::runScan(d.api, "Refusing", control_, nullptr, {.rows = 0b11});
  EXPECT_FALSE(r.rows[0].found);
  EXPECT_NE(r.rows[0].error.find("PassThruConnect failed"), std::string::npos) << r.rows[0].error;
  EXPECT_TRUE(r.rows[1].found);
  EXPECT_EQ(r.outcome, ScanOutcome::Found);
}

// With two keys on the same library, the chosen key is the one opened.
TEST_F(Scan, TheChosenDeviceKeyIsOpened) {
  plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
  testenv::writeSimDeviceKey("Absent Box", testenv::closedPort());
  testenv::writeSimDeviceKey("Sim", port_);
  const ScanResult r = scan("Sim", {.rows = kRow15765});
  EXPECT_EQ(r.outcome, ScanOutcome::Found) << r.openText;
}

TEST_F(Scan, OpenFailuresAreReportedWithCodeAndText) {
  testenv::writeSimDeviceKey("Absent Box", testenv::closedPort());
  ScanResult r = scan("Absent Box");
  EXPECT_EQ(r.outcome, ScanOutcome::NotConnected);
  EXPECT_EQ(r.exitCode(), 8);
  EXPECT_EQ(r.openCode, int32_t(ERR_DEVICE_NOT_CONNECTED));

  testenv::writeSimDeviceKey("No Link", port_).setString("Data Link Layer", dir_.file("nolink.so"));
  r = scan("No Link");
  EXPECT_EQ(r.outcome, ScanOutcome::OpenFailed);
  EXPECT_EQ(r.exitCode(), 4);
  EXPECT_EQ(r.openCode, int32_t(ERR_FAILED));
  EXPECT_FALSE(r.openText.empty());
  EXPECT_TRUE(observer_.started.empty());
}

TEST_F(Scan, HardwareTestLoopsBackThroughTheBox) {
  ptprobe::LoadedDevice d = ptprobe::loadDevice("Sim");
  EXPECT_EQ(ptprobe::runHwTest(d.api, "Sim").outcome, ptprobe::HwTestResult::Outcome::LoopbackOk);
  testenv::writeSimDeviceKey("Absent Box", testenv::closedPort());
  const ptprobe::HwTestResult absent = ptprobe::runHwTest(d.api, "Absent Box");
  EXPECT_EQ(absent.outcome, ptprobe::HwTestResult::Outcome::NotConnected);
  EXPECT_EQ(absent.exitCode(), 8);
}

}  // namespace
