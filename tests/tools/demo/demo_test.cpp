// The demo as a new user runs it: it ends by itself with status 0, and what it
// shows of the box does not look broken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Demo, ScansTheVehicleAndShowsTheBoxPlainly) {
  testenv::ChildProcess demo({testenv::buildDir() + "/bin/quarvo-demo"});
  std::string out;
  ASSERT_EQ(demo.wait(60000, &out), 0) << out;
  // A name that fills its 15-character field is marked as cut; the network
  // link knows no production date, which is "not set", not a failure.
  EXPECT_THAT(out, HasSubstr("manufacturer     Dravik Quarvo G... (cut"));
  EXPECT_THAT(out, HasSubstr("production date  not set\n"));
  EXPECT_THAT(out, HasSubstr("hardware name    BOXSIM\n"));
  EXPECT_THAT(out, Not(HasSubstr("Invalid")));
  EXPECT_THAT(out, HasSubstr("VIN (unit 7E8): "));
  EXPECT_THAT(out, HasSubstr("PassThruClose: 0x00"));
}

}  // namespace
