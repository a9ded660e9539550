// The device table: which keys are the maker's devices, what is read of
// them, and which page each one gets.
#include <gtest/gtest.h>

#include "DeviceTable.h"
#include "support/TestEnv.h"

namespace {

using plat::reg::Key;
using plat::reg::Root;
using namespace ptsetup;

// Checks how registry keys become DeviceSlots and how a device's name selects its page. The helper
// creates a device key with a vendor, tests add a Parameter subkey where they need one, and
// loadDevices turns the result into slots. Keys are written before loading, as the slots are read
// at that moment.
Key device(const std::string& name, const std::string& vendor = kVendor) {
  auto key = Key::create(Root::LocalMachine, std::string(kDevicesKey) + "\\" + name);
  key.setString("Vendor", vendor);
  return key;
}

class Devices : public testenv::EnvTest {};

TEST_F(Devices, NoneWhenNoKeyOfTheMakerExists) {
  EXPECT_TRUE(loadDevices().empty());
  device("Other Vendor Box", "Someone Else");
  // A key without a Vendor value is skipped just like one of another maker.
  Key::create(Root::LocalMachine, std::string(kDevicesKey) + "\\No Vendor");
  EXPECT_TRUE(loadDevices().empty());
}

TEST_F(Devices, ReadsTheValuesThatExistAndNothingElse) {
  auto p = device("Dravik QUARVO - Relay+ KV", "DRAVIK QUARVO GMBH").createSub("Parameter");  // any case
  p.setDword("ComPort", 12);
  p.setDword("SerialBlockSize", 128);
  p.setString("Interface", "RS232");
  p.setString("Devicename", std::string(150, 'd'));  // cut at 99, never unterminated
  p.setString("Baudrate", "57600");                 // a text is no DWORD: missing
  const auto slots = loadDevices();
  ASSERT_EQ(slots.size(), 1u);
  // Values that were not written, or have the wrong type, come back as empty optionals rather than
  // as 0.
  const DeviceSlot& s = slots[0];
  EXPECT_EQ(s.keyName, "Dravik QUARVO - Relay+ KV");
  EXPECT_TRUE(s.hasParameterKey);
  EXPECT_EQ(s.comPort, 12u);
  EXPECT_EQ(s.serialBlockSize, 128u);
  EXPECT_FALSE(s.baudrate);
  EXPECT_FALSE(s.ipPort);
  EXPECT_FALSE(s.ipAddress);
  EXPECT_EQ(s.interface, "RS232");
  EXPECT_EQ(s.deviceName, std::string(99, 'd'));
}

TEST_F(Devices, AtMostTenInStoredOrderAndKeysWithoutParameterListed) {
  device("Without Parameter");
  // With the key above this makes 12 devices, two more than fit. The slots hold "Without
  // Parameter" and Box 0 to Box 8; sorting by name would have put "Without Parameter" last.
  for (int i = 0; i < 11; ++i) device("Box " + std::to_string(i)).createSub("Parameter");
  const auto slots = loadDevices();
  ASSERT_EQ(slots.size(), kMaxDevices);
  EXPECT_EQ(slots[0].keyName, "Without Parameter");
  EXPECT_FALSE(slots[0].hasParameterKey);
  EXPECT_EQ(slots[1].keyName, "Box 0");
  EXPECT_EQ(slots[9].keyName, "Box 8");
}

TEST(DevicePages, ChosenByTheKeyName) {
  EXPECT_EQ(pageFor("Dravik QUARVO - Scout KV"), Page::Network);
  EXPECT_EQ(pageFor("Dravik QUARVO - Slim KV"), Page::SlimKV);
  EXPECT_EQ(pageFor("Dravik QUARVO - Relay+ KV (Bluetooth)"), Page::Serial);
  // The page names are matched with their case, so this one falls back to the serial page.
  EXPECT_EQ(pageFor("dravik quarvo - scout kv"), Page::Serial);
  EXPECT_TRUE(isBluetoothDevice("Dravik QUARVO - Relay+ KV (Bluetooth)"));
  EXPECT_FALSE(isBluetoothDevice("Dravik QUARVO - Relay+ KV"));
}

}  // namespace
