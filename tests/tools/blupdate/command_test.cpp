// blupdate's command line, run as a program against the simulated box on
// the simulated USB bus of this test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "BlFixture.h"

namespace {

// Runs the real program through the shell and checks its exit code and printed text. The simulated
// boxes live in the test process, while the program is a child that finds them through the
// inherited environment. That lets a test compare what the program printed with what the box
// itself counted. One test follows a successful update from listing to the new version, the other
// goes through failing calls.
struct Outcome {
  int code;
  std::string out;
};

class CommandLine : public bltest::BlTest {
 protected:
  // Runs blupdate with the arguments (quoted for the shell), input on stdin.
  Outcome run(const std::string& args, const std::string& input = "") {
    // Input comes from a file, so a prompt beyond the prepared lines meets end of file instead of
    // waiting.
    write(dir_.file("stdin.txt"), input);
    // The folder name contains a space and needs its quotes; args goes in as it is, so callers
    // quote their own paths. Error output is merged into the captured text.
    const std::string command = testenv::buildDir() + "/bin/blupdate --firmware-dir '" + folder_ + "' " + args +
                                " < '" + dir_.file("stdin.txt") + "' 2>&1";
    Outcome r{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not the exit code; -1 marks a run that did not exit normally.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  static bool has(const Outcome& r, const std::string& part) { return r.out.find(part) != std::string::npos; }
};

TEST_F(CommandLine, ListVersionAndUpdate) {
  // Writes C3 as 0, which the refusal at the end of this test depends on.
  toolKey();
  auto& box = plugBox(4, "123456");
  plugBox(8, "222222");

  Outcome r = run("--list");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r, "USB  123456  Tessel+ KV\n")) << r.out;
  EXPECT_TRUE(has(r, "USB  222222  Tessel+ KV C3 (bootloader protected)\n")) << r.out;

  r = run("--version --usb 123456");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r, "Current flashed version: 1.04\n")) << r.out;
  EXPECT_TRUE(has(r, "Version which will be flashed: 1.06")) << r.out;

  // The power cycle is asked for, then each step and the progress follow.
  r = run("--update --usb 123456", "\n\n");
  EXPECT_EQ(r.code, 0) << r.out;
  // Each part is searched in the whole output, so their order is not checked.
  for (const char* part : {"Switch the box's power supply off", "Switch the box's power supply on",
                           "Initializing flash process ...\n", "Download firmware to RAM ...\n",
                           "Erase FLASH ...\n", "Ctrl+C is ignored until programming has ended",
                           "Programming FLASH ...\n", "progress 100 %\n",
                           "Bootloader has been updated successfully.\n"}) {
    EXPECT_TRUE(has(r, part)) << part << "\n" << r.out;
  }
  // Counted by the box, so success does not rest on the printed text alone.
  EXPECT_EQ(box.bootFlash().programs(), 1u);
  r = run("--version --usb 123456");
  EXPECT_TRUE(has(r, "Current flashed version: 1.06\n")) << r.out;

  // The protected C3 beside it is refused without C3.
  r = run("--update --usb 222222 --yes");
  // No input is given here: --yes stands in for the power prompts, and the result is 4, not the 9
  // of a cancelled run.
  EXPECT_EQ(r.code, 4) << r.out;
  EXPECT_TRUE(has(r, "Current flashed version: 1.04 PROTECTED\n")) << r.out;
  EXPECT_TRUE(has(r, "ERROR - Update Bootloader failed!\n")) << r.out;
}

TEST_F(CommandLine, FailuresAndUsage) {
  toolKey();
  auto& box = plugBox();
  std::string bad = bltest::bootImageText("1.07");
  // Flips the lowest bit of the last character before the first line end, so a '4' would become
  // '5'. The version line at the end stays intact.
  bad[bad.find('\n') - 1] ^= 1;
  write(dir_.file("bad.h86"), bad);
  struct Case {
    std::string args;
    std::string input;
    int code;
    std::string part;
  };
  // The missing file ends with 4 although neither --yes nor input is given, so it is noticed
  // before the power prompt could cancel with 9.
  const Case cases[] = {
      {"--update --usb 0 --yes --file '" + dir_.file("bad.h86") + "'", "", 4, "ERROR - Update Bootloader failed!"},
      {"--update --usb 0 --file '" + dir_.file("missing.h86") + "'", "", 4, "cannot read"},
      {"--update --usb 0", "", 9, "cancelled"},  // no answer to the power prompt
      {"--update --usb 999999 --yes", "", 8, "ERROR - Update Bootloader failed!"},
      {"--version", "", 2, "either --usb SERIAL or --com N"},
      {"--version --usb 1 --com 2", "", 2, "either --usb SERIAL or --com N"},
      {"--version --com x", "", 2, "needs a number"},
      {"--list --version", "", 2, "usage"},
      {"--bogus", "", 2, "unknown option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(has(r, c.part)) << r.out;
  }
  // Checked after all cases: not one of them may have erased the flash or downloaded anything.
  EXPECT_EQ(box.bootFlash().erases(), 0u);
  EXPECT_EQ(box.downloads(), 0u);
}

}  // namespace
