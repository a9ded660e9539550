// The friendly name a box gets, and the fixed answers of the installers.
#include <gtest/gtest.h>

#include "CoInstaller.h"

namespace {

using namespace install::coinst;
// The accepted rows carry this vendor as VID_1A2B. friendlyName takes it as an argument, so the
// VID_FFFF row is refused for differing from it.
constexpr uint16_t kVid = 0x1A2B;

struct NameCase {
  const char* instanceId;
  const char* name;  // nullptr: no name
};

// Vendor, product and serial must all fit. PID_0004 with serial 004711 gives the product text and
// then the serial in brackets, its leading zeros kept.
TEST(FriendlyName, FollowsTheProductTable) {
  const NameCase cases[] = {
      {"USB\\VID_1A2B&PID_0004\\004711", "Tessel+ KV USB (004711)"},
      {"USB\\VID_1A2B&PID_0003\\123456", "Relay+ KV USB (123456)"},
      {"USB\\VID_1A2B&PID_0008\\00A1B2", "Tessel+ KV C3 USB (00A1B2)"},  // letters as they stand
      {"USB\\VID_1A2B&PID_0009\\654321", "Slim KV USB (654321)"},
      {"USB\\VID_1A2B&PID_000C\\654321", "Slim KV IP (654321)"},
      {"USB\\VID_1A2B&PID_000D\\12345678", "Relay+ KV 2G USB (12345678)"},
      {"USB\\VID_1A2B&PID_0004\\000000", nullptr},    // all zeros
      {"USB\\VID_1A2B&PID_000D\\00000000", nullptr},  // all zeros, eight
      {"USB\\VID_1A2B&PID_000D\\123456", nullptr},    // 2G needs eight
      {"USB\\VID_1A2B&PID_0004\\1234567", nullptr},   // too long
      {"USB\\VID_1A2B&PID_0004\\", nullptr},
      {"USB\\vid_1A2B&PID_0004\\123456", nullptr},    // case counts
      {"USB\\VID_1A2B&pid_0004\\123456", nullptr},
      {"USB\\VID_1A2b&PID_0004\\123456", nullptr},
      {"USB\\VID_FFFF&PID_0004\\123456", nullptr},    // another vendor
      {"USB\\VID_1A2B&PID_0005\\123456", nullptr},    // not a product of the table
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instanceId);
    const auto name = friendlyName(c.instanceId, kVid);
    if (c.name) {
      // ASSERT leaves the whole test, so an empty optional is not dereferenced below, and the rows
      // after a failing one are not tried.
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.name);
    } else {
      // The streamed *name is evaluated only when the expectation fails, which is when there is a
      // name to print.
      EXPECT_FALSE(name.has_value()) << *name;
    }
  }
}

// The first call is the accepted one; each refused call changes a single argument of it, so each
// condition is shown to matter by itself.
TEST(CoInstaller, ActsOnlyBeforeTheDeviceIsInstalled) {
  const std::string id = "USB\\VID_1A2B&PID_0004\\004711";
  EXPECT_EQ(coInstallerName(kDifInstallDevice, false, id, kVid), "Tessel+ KV USB (004711)");
  EXPECT_FALSE(coInstallerName(kDifInstallDevice, true, id, kVid));   // post-processing call
  EXPECT_FALSE(coInstallerName(1, false, id, kVid));                  // another function code
  EXPECT_FALSE(coInstallerName(kDifInstallDevice, false, std::nullopt, kVid));  // unreadable id
  for (uint32_t code : {0u, 1u, 2u, 0x19u}) EXPECT_EQ(classInstallerResult(code), 0xE000020Eu);
}

TEST(DriverPackage, ByWindowsVersion) {
  struct Case {
    uint32_t major, minor;
    bool nt;
    // An empty optional stands for a word size that could not be determined; 6.2 then gets no
    // package, because its folder depends on it.
    std::optional<bool> win64;
    const char* folder;  // nullptr: nothing
    const char* inf;
  };
  const Case cases[] = {
      {5, 1, true, false, "WinXP2K3_Win7", "TkvUsb.inf"}, {6, 0, true, false, "WinVista", "TkvUsb.inf"},
      {6, 1, true, true, "WinXP2K3_Win7", "TkvUsb.inf"},  {6, 2, true, true, "Win8\\amd64", "TkvUsb8.inf"},
      {6, 2, true, false, "Win8\\x86", "TkvUsb8.inf"},    {5, 0, true, false, nullptr, nullptr},
      {5, 2, true, false, nullptr, nullptr},              {6, 3, true, true, nullptr, nullptr},
      {10, 0, true, true, nullptr, nullptr},              {6, 1, false, false, nullptr, nullptr},
      {6, 2, true, std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // Versions match exactly, not as a minimum: 6.2 has a package, while 6.3 and 10.0 have none.
    // 6.1 shares the folder of 5.1.
    const auto p = driverPackageFor(c.major, c.minor, c.nt, c.win64);
    if (c.folder) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->folder, c.folder);
      EXPECT_EQ(p->inf, c.inf);
    } else {
      EXPECT_FALSE(p.has_value());
    }
  }
}

}  // namespace
