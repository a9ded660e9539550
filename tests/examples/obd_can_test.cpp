// The example program run as the README shows: `boxsim --registry DIR` in the
// background, then the program with QUARVO_REGISTRY_DIR=DIR and the path of
// passthru32.so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

using ::testing::HasSubstr;

std::string program(const std::string& name) { return testenv::buildDir() + "/bin/" + name; }

TEST(ExampleObdCan, ScansTheSimulatorThroughTheKeyBoxsimWrote) {
  testenv::TempDir dir;
  const std::string registry = dir.file("registry");  // boxsim makes the folder
  testenv::ChildProcess sim({program("boxsim"), "--registry", registry});
  ASSERT_TRUE(sim.started());
  std::string port;
  ASSERT_TRUE(sim.readLine(&port, 10000)) << "boxsim printed no port";

  testenv::ChildProcess app({program("obd_can"), testenv::libraryPath("passthru32.so")},
                            {"QUARVO_REGISTRY_DIR=" + registry});
  std::string out;
  ASSERT_EQ(app.wait(30000, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("firmware 1.00 SIM, library 2.9.0.0, API 04.04"));
  // Both engine units of the built-in vehicle answer 01 00; the engine
  // control unit gives its speed.
  EXPECT_THAT(out, HasSubstr("answer 7E8: 06 41 00"));
  EXPECT_THAT(out, HasSubstr("answer 7E9: 06 41 00"));
  EXPECT_THAT(out, HasSubstr("answer 7E8: 04 41 0C"));
  EXPECT_THAT(out, HasSubstr("rpm)"));
}

// Every way the program cannot reach a box ends with status 1 and says why.
TEST(ExampleObdCan, FailuresEndWithStatusOneAndAReason) {
  testenv::TempDir dir;
  const std::string stale = dir.file("stale");
  {  // a key for a simulator that has ended since
    testenv::ChildProcess gone({program("boxsim"), "--registry", stale});
    std::string port;
    ASSERT_TRUE(gone.readLine(&port, 10000));
  }
  struct Case {
    const char* what;
    std::string library;
    std::string registry;
    const char* says;
  } cases[] = {
      {"no device key", testenv::libraryPath("passthru32.so"), dir.file("empty"),
       "PassThruOpen failed: 0x"},
      {"simulator ended", testenv::libraryPath("passthru32.so"), stale,
       "PassThruOpen failed: 0x08"},
      {"library missing", dir.file("nowhere/passthru32.so"), stale, "cannot load"},
  };
  for (const Case& c : cases) {
    testenv::ChildProcess app({program("obd_can"), c.library}, {"QUARVO_REGISTRY_DIR=" + c.registry});
    std::string out;
    EXPECT_EQ(app.wait(30000, &out), 1) << c.what << ": " << out;
    EXPECT_THAT(out, HasSubstr(c.says)) << c.what;
  }
}

}  // namespace
