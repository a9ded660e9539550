// CFWVersion and the version text of a firmware file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <fstream>

#include "link/FWVersion.h"
#include "link/FirmwareFile.h"

namespace {

using linklayer::CFWVersion;

// Checks how version text is split into major, minor and suffix, how it is printed and ordered,
// and how it is found in a firmware file. The marker rules are tested on plain strings first, then
// through real files in a temporary directory, where the size of the file and the marker's
// distance from its end also matter.
TEST(FWVersion, ParsesAndFormats) {
  struct Case {
    const char* text;
    uint32_t major, minor;
    const char* suffix;
    const char* shown;
  };
  // The minor number is padded to two digits, so 9 prints as 09 while 123 stays whole. A run of
  // dots counts as one separator, text without leading digits goes entirely into the suffix, and a
  // major number too large for 32 bits stops at 4294967295.
  const Case cases[] = {
      {"2.09", 2, 9, "", "2.09"},
      {"2.9", 2, 9, "", "2.09"},
      {"1.03b", 1, 3, "b", "1.03b"},
      {"10..5-rc", 10, 5, "-rc", "10.05-rc"},
      {"3", 3, 0, "", "3.00"},
      {"V1.2", 0, 0, "V1.2", "0.00V1.2"},
      {"", 0, 0, "", "0.00"},
      {"1.123", 1, 123, "", "1.123"},
      {"99999999999.1", 0xFFFFFFFFu, 1, "", "4294967295.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CFWVersion v(1, 0x1234, c.text);
    EXPECT_EQ(v.major(), c.major);
    EXPECT_EQ(v.minor(), c.minor);
    EXPECT_EQ(v.suffix(), c.suffix);
    EXPECT_EQ(v.text(), c.shown);
  }
}

TEST(FWVersion, DefaultIsKindZeroCodeAllOnesZero) {
  const CFWVersion v;
  EXPECT_EQ(v.kind(), 0u);
  EXPECT_EQ(v.code(), 0xFFFFFFFFu);
  EXPECT_EQ(v.text(), "0.00");
}

TEST(FWVersion, OrdersByMajorMinorThenSuffixIgnoringKindAndCode) {
  EXPECT_LT(CFWVersion(1, 0, "2.09"), CFWVersion(1, 0, "2.10"));
  EXPECT_LT(CFWVersion(1, 0, "1.99"), CFWVersion(1, 0, "2.00"));
  EXPECT_LT(CFWVersion(1, 0, "2.09"), CFWVersion(1, 0, "2.09a"));
  EXPECT_LT(CFWVersion(1, 0, "2.09B"), CFWVersion(1, 0, "2.09a"));  // byte-wise
  // 0xE0 is 224 as an unsigned byte and sorts after 'z' (122); as a signed char it would be -32
  // and sort before it.
  EXPECT_GT(CFWVersion(1, 0, "2.09\xE0"), CFWVersion(1, 0, "2.09z"));  // unsigned bytes
  EXPECT_EQ(CFWVersion(0, 0x00FE, "2.9"), CFWVersion(1, 0xFFFFFFFF, "2.09"));
  // The trailing space is kept as a suffix, which is enough to make the versions differ.
  EXPECT_NE(CFWVersion(1, 0, "2.09"), CFWVersion(1, 0, "2.09 "));
}

TEST(FirmwareFileVersion, TailRules) {
  struct Case {
    const char* tail;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"...:00000001FF\r\nVersion 2.09\r\n", "2.09"},
      {"Version 2.10_beta-3 trailing", "2.10_beta-3"},
      {"Version 1.0/2", "1.0"},            // '/' ends the text
      {"Version Version 3.1", "Version"},  // the first marker counts
      {"version 2.09", std::nullopt},      // case matters
      {"Version2.09", std::nullopt},       // the space is part of the marker
      {"no marker at all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(linklayer::versionFromTail(c.tail), c.version);
  }
}

class FirmwareFile : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "linkfw.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl then holds the real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    const auto path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(FirmwareFile, OnlyTheLastFortyBytesAreSearched) {
  std::optional<std::string> v;
  const std::string records(200, 'x');
  // The marker line takes 15 bytes with its line ends, well inside the last 40.
  EXPECT_TRUE(linklayer::readFirmwareFileVersion(write("a.h86", records + "\nVersion 2.09\r\n"), &v));
  EXPECT_EQ(v, "2.09");

  // A marker earlier than the last 40 bytes is not seen; the version stays.
  v = "old";
  EXPECT_TRUE(linklayer::readFirmwareFileVersion(write("b.h86", "Version 9.99\n" + records), &v));
  EXPECT_EQ(v, "old");
}

// The file has only 13 bytes. The call still returns true, so a true result means the file could
// be opened, not that a version was found.
TEST_F(FirmwareFile, ShortFileOpensButKeepsTheVersion) {
  std::optional<std::string> v = "old";
  EXPECT_TRUE(linklayer::readFirmwareFileVersion(write("short.h86", "Version 2.09\n"), &v));
  EXPECT_EQ(v, "old");
}

TEST_F(FirmwareFile, MissingFileFails) {
  std::optional<std::string> v;
  EXPECT_FALSE(linklayer::readFirmwareFileVersion((dir / "none.h86").string(), &v));
  EXPECT_FALSE(v);
}

}  // namespace
