// PassThruOpen's pName: which link it selects and the device name it hands
// to the link library, for every form and for hostile texts.
#include <gtest/gtest.h>

#include <string>

#include "device/CommInterface.h"
#include "device/NameSelection.h"

namespace {

TEST(NameSelection, FormsAndTheNamesTheyGive) {
  constexpr uint32_t kRegistry = CCommInterface::kDEFAULT;
  struct Case {
    const char* pName;
    uint32_t mode;
    const char* deviceName;
  };
  const Case cases[] = {
      {nullptr, kRegistry, ""},
      {"", kRegistry, ""},
      {"something", kRegistry, ""},
      {"AUTOMATIC", CCommInterface::kAUTOMATIC, ""},
      {"automatic", CCommInterface::kAUTOMATIC, ""},
      {"COM7", CCommInterface::kRS232, "7"},
      {"com12", CCommInterface::kRS232, "12"},
      {"COM", CCommInterface::kRS232, ""},
      {"COMx", CCommInterface::kRS232, "0"},
      {"USB123456", CCommInterface::kUSB, "00123456"},
      {"USB", CCommInterface::kUSB, ""},
      {"DEFAULT", CCommInterface::kDEFAULT, ""},
      {"eth:192.168.0.9", CCommInterface::kETH, "ETH:192.168.0.9"},
      // Numbers beyond an int are bounded, never wrapped into a negative name.
      {"COM99999999999999999999", CCommInterface::kRS232, "2147483647"},
      {"USB4294967297", CCommInterface::kUSB, "2147483647"},
      {"COM-99999999999999999999", CCommInterface::kRS232, "-2147483648"},
  };
  for (const Case& c : cases) {
    const NameSelection s = selectByName(c.pName, kRegistry);
    EXPECT_EQ(s.mode, c.mode) << (c.pName ? c.pName : "NULL");
    EXPECT_EQ(s.deviceName, c.deviceName) << (c.pName ? c.pName : "NULL");
  }
}

}  // namespace
