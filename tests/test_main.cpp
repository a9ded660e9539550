// main() of every GoogleTest program. Sets the test defaults before any test
// runs: fixed pauses shortened 100 times (time-outs are never scaled), and
// the build tree where the shared libraries lie. Values already set in the
// environment win, so a run can still choose its own.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QUARVO_PAUSE_SCALE", "0.01", 0);
  setenv("QUARVO_BUILD_DIR", QUARVO_TEST_BUILD_DIR, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
