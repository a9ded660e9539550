// Internals the exports cannot show: the DeviceID rule at its limits, the
// periodic slot table, and the device settings that only channels use.
#include <gtest/gtest.h>

#include "device/Device.h"
#include "device/DeviceList.h"
#include "common/ErrorException.h"
#include "api/PassThruApp.h"
#include "channel/PeriodicStock.h"
#include "support/TestEnv.h"
#include "platform/library.h"

namespace {

TEST(DeviceIdRule, LowestFreeIdAndTheLimit) {
  using L = CDeviceList;
  EXPECT_EQ(L::freeId({}), 0x10000u);
  EXPECT_EQ(L::freeId({0x20000}), 0x10000u);
  EXPECT_EQ(L::freeId({0x10000, 0x20000}), 0x30000u);
  EXPECT_EQ(L::freeId({0x10000, 0x30000}), 0x20000u);
  EXPECT_EQ(L::freeId({0x10000, 0xFFFE0000}), 0x20000u);
  EXPECT_EQ(L::freeId({0x10000, 0xFFFF0000}), 0x20000u);
  // The last ID in use ends the walk even with gaps nowhere.
  std::vector<uint32_t> all;
  for (uint32_t id = 0x10000; id != 0; id += 0x10000) all.push_back(id);
  EXPECT_EQ(L::freeId(all), std::nullopt);
  all.erase(all.begin() + 7);
  EXPECT_EQ(L::freeId(all), 0x80000u);
}

TEST(DeviceList, ReusesTheIdOfADeletedDevice) {
  CError error;
  CDeviceList list(error);
  EXPECT_TRUE(error.notReady());
  auto a = list.createDevice();
  EXPECT_FALSE(error.notReady());
  auto b = list.createDevice();
  auto c = list.createDevice();
  EXPECT_EQ(c->id(), 0x30000u);
  b.reset();
  list.deleteDevice(0x20000);
  EXPECT_EQ(list.find(0x20000), nullptr);
  EXPECT_EQ(list.createDevice()->id(), 0x20000u);
  try {
    list.deleteDevice(0x50000);
    FAIL() << "deleting an unknown device must fail";
  } catch (const CErrorException& e) {
    EXPECT_EQ(e.code(), ERR_FAILED);
    EXPECT_EQ(e.userText(), "DeviceID not found in DeviceID list");
  }
}

TEST(PeriodicStock, SlotsBelongToChannelAndProtocol) {
  CPeriodicStock stock;
  stock.resize(3);
  EXPECT_EQ(stock.allocate(1, CAN), 0);
  EXPECT_EQ(stock.allocate(2, ISO15765), 1);
  EXPECT_EQ(stock.allocate(1, ISO15765), 2);
  EXPECT_EQ(stock.allocate(3, CAN), -1);
  EXPECT_EQ(stock.release(1, 3, CAN), 0);        // out of range
  EXPECT_EQ(stock.release(2, 0, CAN), 1);        // occupied, but not this owner
  EXPECT_TRUE(stock.occupied(0));
  EXPECT_EQ(stock.release(1, 0, ISO15765), 1);   // owner matches, protocol not
  EXPECT_TRUE(stock.occupied(0));
  stock.releaseAll(1, CAN);
  EXPECT_FALSE(stock.occupied(0));
  EXPECT_TRUE(stock.occupied(2));
  EXPECT_EQ(stock.release(1, 0, CAN), 0);        // already free
  stock.resize(10);
  EXPECT_FALSE(stock.occupied(1));
}

void marker() {}

// Device settings read at open that only the channels use. The device key
// names this test program, since the device matches its own module's file.
class DeviceSettings : public testenv::EnvTest {
 protected:
  plat::reg::Key addKey(const std::string& name) {
    std::string self = plat::modulePath(reinterpret_cast<const void*>(&marker));
    auto device = machineKey(std::string(CDevice::kRegistryRoot) + "\\" + name);
    device.setString("FunctionLibrary", self);
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "USB");
    parameter.setString("Data Link Layer USB", testenv::libraryPath("fakelink.so"));
    return parameter;
  }

  std::unique_ptr<CDevice> open() {
    auto device = std::make_unique<CDevice>(0x10000, error_);
    device->retrieveRegPath(nullptr);
    device->initialise();
    return device;
  }

  CError error_;
};

TEST_F(DeviceSettings, ReadMinTimeoutHalfDependsOnTheKeyName) {
  struct Case {
    const char* key;
    uint32_t expected;
  };
  for (Case c : {Case{"+HLM", 100}, Case{"+hlm", 100}, Case{"Relay KV", 500}}) {
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, CDevice::kRegistryRoot);
    addKey(c.key).setDword("Read Min Timeout pj", 0x01F40064);
    EXPECT_EQ(open()->readMinTimeout(), c.expected) << c.key;
  }
}

TEST_F(DeviceSettings, DefaultsAndFlags) {
  auto parameter = addKey("Relay KV");
  auto device = open();
  EXPECT_EQ(device->readMinTimeout(), 0u);
  EXPECT_FALSE(device->kLineRangeCheckOff());
  EXPECT_FALSE(device->j1699());
  EXPECT_EQ(device->serialBlockSize(), 64u);
  device.reset();

  parameter.setDword("Disable K-Line Rangecheck", 1);
  parameter.setDword("J1699 Exception", 1);
  parameter.setDword("SerialBlockSize", 10);
  device = open();
  EXPECT_TRUE(device->kLineRangeCheckOff());
  EXPECT_TRUE(device->j1699());
  EXPECT_EQ(device->serialBlockSize(), 10u);
  device.reset();

  // Only a DWORD counts as the J1699 flag.
  parameter.setString("J1699 Exception", "1");
  EXPECT_FALSE(open()->j1699());
}

}  // namespace
