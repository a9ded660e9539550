// drvsetup's command line: the options in both forms, and what is refused.
#include <gtest/gtest.h>

#include "Installer.h"

namespace {

using install::parseCommandLine;

// The slash options are tried in both cases, /i here and /I below. Install and uninstall may both
// be set: the parser keeps both flags and does not choose between them.
TEST(DrvsetupCommandLine, OptionsInBothFormsAnyCase) {
  auto o = parseCommandLine({"/i", "/R"}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->install && o->rescan && !o->uninstall && !o->help);
  o = parseCommandLine({"--uninstall", "--install", "--root", "/tmp/x", "--group", "dialout"}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->uninstall && o->install);
  EXPECT_EQ(o->root, "/tmp/x");
  EXPECT_EQ(o->group, "dialout");
  // The first element names its type because the bare braces after it give the loop nothing to
  // deduce from. It is also the case of no arguments, which asks for help.
  for (auto help : {std::vector<std::string>{}, {"/?"}, {"/h"}, {"--help"}}) {
    o = parseCommandLine(help, nullptr);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
  }
}

TEST(DrvsetupCommandLine, RefusesWithALine) {
  // One character over the limit. The argument is unknown as well, yet the length is what gets
  // reported, so that complaint takes precedence.
  const std::string longArg(100, 'a');
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"/I", longArg}, "longer than 99 characters"},
      {{"/I", "--root", "/" + std::string(99, 'r')}, "longer than 99 characters"},
      {{"word"}, "unknown argument 'word'"},
      {{"/I", "/X"}, "unknown argument '/X'"},
      {{"--root", "/tmp"}, "nothing to do"},
      {{"/I", "--root"}, "--root needs a value"},
      {{"/I", "--root", "relative"}, "absolute"},
      {{"/I", "--root", "/tmp/with space"}, "blanks"},
      {{"/I", "--root", "/tmp/a\"b"}, "quotes"},
      {{"/I", "--group", "Bad Group"}, "not a group name"},
      {{"/I", "--group", "x\"y"}, "not a group name"},
  };
  for (const auto& c : cases) {
    // A fresh string for each row, so a message left by an earlier row cannot satisfy the search.
    std::string error;
    EXPECT_FALSE(parseCommandLine(c.args, &error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // 99 characters are still taken.
  EXPECT_TRUE(parseCommandLine({"/I", "--root", "/" + std::string(98, 'r')}, nullptr));
}

}  // namespace
