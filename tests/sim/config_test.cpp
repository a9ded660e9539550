/*
 * Checks that key = value text, given as a string or read from a file, fills the box configuration
 * or is refused as a whole with an error naming the line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "boxsim/config.h"

namespace {

TEST(BoxConfigText, AppliesKnownKeys) {
  boxsim::BoxConfig c;
  std::string error;
  // Covers the accepted forms: decimal and hex numbers, a text with a space inside, yes for a
  // flag, and a number after the dot that becomes the map key. Blank lines and comments are
  // skipped.
  ASSERT_TRUE(boxsim::applyConfigText("# a scenario\n"
                                      "boardNumber = 32\n"
                                      "firmwareVersion = 3.10 beta  # comment\n"
                                      "vbattMv=0x3000\n"
                                      "refuseProgVoltage = yes\n"
                                      "startResult.6 = 4\n"
                                      "\n",
                                      &c, &error))
      << error;
  EXPECT_EQ(c.boardNumber, 32);
  EXPECT_EQ(c.firmwareVersion, "3.10 beta");
  EXPECT_EQ(c.vbattMv, 0x3000u);
  EXPECT_TRUE(c.refuseProgVoltage);
  EXPECT_EQ(c.startResults.at(6), 4);
}

TEST(BoxConfigText, BadLinesAreErrorsAndChangeNothing) {
  const char* bad[] = {"boardNumber = 256", "nosuchkey = 1", "boardNumber", "vbattMv = -5",
                       "vbattMv = 12x",     "startResult.0 = 1", "refuseProgVoltage = maybe"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    boxsim::BoxConfig c;
    std::string error;
    EXPECT_FALSE(boxsim::applyConfigText(std::string("revision = 9\n") + line + "\n", &c, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_EQ(c.revision, 1) << "a bad file must not half-apply";
  }
}

TEST(BoxConfigText, LoadsFile) {
  // A random suffix keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("boxsim-config-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "box.conf";
  std::ofstream(file) << "serialNumber = 4711\n";
  boxsim::BoxConfig c;
  std::string error;
  EXPECT_TRUE(boxsim::loadConfigFile(file.string(), &c, &error)) << error;
  EXPECT_EQ(c.serialNumber, 4711u);
  EXPECT_FALSE(boxsim::loadConfigFile((dir / "missing.conf").string(), &c, &error));
  std::filesystem::remove_all(dir);
}

}  // namespace
