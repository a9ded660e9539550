// checkup's command line: the same log lines on stdout, and its exit codes.
#include "CheckupFixture.h"
#include "support/ChildProcess.h"

namespace checkuptest {
namespace {

class CheckupCommandTest : public CheckupTest {
 protected:
  // Runs build/bin/checkup with args; its exit code, *out what it printed.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {testenv::buildDir() + "/bin/checkup"};
    argv.insert(argv.end(), args.begin(), args.end());
    testenv::ChildProcess child(argv);
    EXPECT_TRUE(child.started());
    return child.wait(60000, out);
  }
};

TEST_F(CheckupCommandTest, StateAndUsage) {
  std::string out;
  EXPECT_EQ(run({"--state"}, &out), 1);
  EXPECT_EQ(out, "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!\n\n");
  EXPECT_EQ(run({"--quzar"}, &out), 3);  // nothing to test with
  EXPECT_EQ(run({"--quzar", "--j2534"}, &out), 2);
  EXPECT_EQ(run({"--5baud", "--interface", "COM21"}, &out), 2);
  EXPECT_EQ(run({"--5baud", "--mode", "x"}, &out), 2);
  EXPECT_EQ(run({"--colour"}, &out), 2);
  installQuzar();
  installJ2534();
  EXPECT_EQ(run({"--state"}, &out), 0);
  EXPECT_EQ(out, "Tessel+ KV Quzar is installed\nTessel+ KV J2534-1 is installed\n\n");
}

TEST_F(CheckupCommandTest, TestsPrintTheDialogsLinesAndExitByTheirOutcome) {
  installQuzar();
  installJ2534();
  plugUsb();
  std::string out;
  ASSERT_EQ(run({"--quzar", "--interface", "USB"}, &out), 0) << out;
  tool();  // the same lines from the core
  std::string expected = log();
  ASSERT_EQ(tool().quzarTest(input("USB")), checkup::Outcome::Success);
  expected += log();
  EXPECT_EQ(out, expected);

  EXPECT_EQ(run({"--j2534", "--interface", "COM3"}, &out), 1) << out;
  EXPECT_NE(out.find("Last Error:\ncreate device instance failed\n"), std::string::npos) << out;

  // An address the request cannot carry is refused before the box is asked.
  EXPECT_EQ(run({"--5baud", "--ecu", "1ff"}, &out), 1) << out;
  EXPECT_NE(out.find("---  Quzar ISO9141 - 5 Baud Init Test  --------------------\n"
                     "ECU Address: 1FF is larger than FF - test not started!\n"
                     "\n"
                     "---  Quzar ISO9141 - 5 Baud Init Test FAILED  -------------\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Quzar DLL loaded"), std::string::npos);
}

}  // namespace
}  // namespace checkuptest
