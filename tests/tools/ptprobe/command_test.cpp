// ptprobe's command line, run as a program against the box simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/SimDevice.h"

namespace {

// Runs the built ptprobe binary through a shell and judges it by its exit code and standard
// output. The fixture starts a simulator on a local TCP port, and writeSimDeviceKey registers a
// device that leads there. The key must be written before ptprobe starts, since the program finds
// its devices through the registry.
struct Outcome {
  int code;
  std::string out;
};

// Runs ptprobe with the arguments (already quoted for the shell); stdout only.
Outcome ptprobe(const std::string& args) {
  const std::string command = testenv::buildDir() + "/bin/ptprobe " + args + " 2>/dev/null";
  // The code stays -1 if the pipe cannot be opened, and a child ended by a signal gives -1 too, so
  // neither looks like an exit code of the program.
  Outcome run{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class CommandLine : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Port 0 lets the system choose a free port, so parallel runs do not collide; a returned 0
    // means that the start failed.
    port_ = sim_.startTcp("127.0.0.1", 0);
    ASSERT_NE(port_, 0);
  }
  boxsim::Simulator sim_;
  uint16_t port_ = 0;
};

TEST_F(CommandLine, ScanPrintsEveryRowWithItsUnits) {
  testenv::writeSimDeviceKey("Quarvo Simulator", port_);
  Outcome r = ptprobe("--scan");
  EXPECT_EQ(r.code, 0) << r.out;
  // The number after Yes is the count of units and the rest are their identifiers, so "2 10 18"
  // means two units, 10 and 18.
  for (const char* line : {"J1850 PWM            Yes   1 10\n", "J1850 VPW            Yes   1 10\n",
                           "ISO9141              Yes   2 10 18\n", "ISO14230 Fast Init   Yes   2 10 18\n",
                           "ISO14230             Yes   2 10 18\n", "ISO15765             Yes   2 7E8 7E9\n",
                           "ISO15765 29 Bit      Yes   1 18DAF110\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

TEST_F(CommandLine, ListJsonAndFailures) {
  struct Case {
    std::string args;
    int code;
    std::string out;  // a part of stdout
  };
  // Nothing installed yet.
  EXPECT_EQ(ptprobe("--list").code, 1);
  // With no device installed, a scan ends with 3, the same code as for an unknown key below, while
  // the list ends with 1.
  EXPECT_EQ(ptprobe("--scan").code, 3);
  testenv::writeSimDeviceKey("Quarvo Simulator", port_);
  // Nothing listens on this port, so the device is listed but a scan of it ends with 8.
  testenv::writeSimDeviceKey("Absent Box", testenv::closedPort());
  const Case cases[] = {
      {"--list", 0, "Quarvo Simulator\nAbsent Box\n"},
      {"--list --json", 0, R"({"devices":["Quarvo Simulator","Absent Box"]})"},
      {"--scan --device 'Absent Box'", 8, "Device not connected to PC"},
      {"--scan --device 'Absent Box' --json", 8, R"("result":"not connected","exitCode":8,"openCode":8)"},
      {"--scan --device 'No Such Key'", 3, ""},
      {"--hw-test --device 'Quarvo Simulator' --json",
       0, R"({"device":"Quarvo Simulator","result":"ok","exitCode":0})"},
      {"--scan --hw-test", 2, ""},
      {"--colour", 2, ""},
  };
  for (const Case& c : cases) {
    Outcome r = ptprobe(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
