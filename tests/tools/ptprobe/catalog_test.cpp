// The device list from the registry and the check of a device's library.
#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceCatalog.h"
#include "support/TestEnv.h"

namespace {

using ptprobe::DeviceLoadError;

class Catalog : public testenv::EnvTest {
 protected:
  plat::reg::Key device(const std::string& name) { return machineKey(std::string(ptprobe::kDevicesKey) + "\\" + name); }
};

TEST_F(Catalog, ListsMakerKeysWithANameEachJudgedOnItsOwn) {
  struct Entry {
    const char* key;
    const char* vendor;  // nullptr: no value
    bool name;
  };
  const Entry entries[] = {
      {"No Name", "Dravik Quarvo GmbH", false},  // before a complete key: must not end the list
      {"Relay KV", "Dravik Quarvo GmbH", true},
      {"Other Maker", "Someone Else", true},
      {"No Vendor", nullptr, true},
      {"Lower Case", "dravik quarvo gmbh", true},
  };
  for (const Entry& e : entries) {
    auto key = device(e.key);
    key.setString("FunctionLibrary", "/opt/x/passthru32.so");
    if (e.vendor) key.setString("Vendor", e.vendor);
    if (e.name) key.setString("Name", e.key);
  }
  EXPECT_EQ(ptprobe::listDevices(), (std::vector<std::string>{"Relay KV", "Lower Case"}));
}

TEST_F(Catalog, NoDevicesKeyListsNothing) { EXPECT_TRUE(ptprobe::listDevices().empty()); }

TEST_F(Catalog, LoadsOnlyTheMakersLibrariesThatExist) {
  // A copy of passthru32.so under an accepted name in another case, and one
  // under a name that is not on the list.
  const std::string upper = dir_.file("PASSTHRU32.SO"), foreign = dir_.file("other32.so");
  std::filesystem::copy_file(testenv::libraryPath("passthru32.so"), upper);
  std::filesystem::copy_file(testenv::libraryPath("passthru32.so"), foreign);
  // The library finds its trace sink and registry beside itself, as installed.
  for (const char* lib : {"libtracesink.so", "libquarvoreg.so"})
    std::filesystem::copy_file(testenv::libraryPath(lib), dir_.file(lib));
  struct Case {
    const char* key;
    std::string library;  // "" : no FunctionLibrary value
    std::string reason;   // "" : loads
  };
  const Case cases[] = {
      {"Good", upper, ""},
      {"Foreign", foreign, foreign + " is not a J2534 library of this maker"},
      {"Missing", dir_.file("passthru32.so"), dir_.file("passthru32.so") + " does not exist"},
      {"Folder", dir_.path().string(), dir_.path().string() + " does not exist"},
      {"Empty", "", "no FunctionLibrary value"},
  };
  for (const Case& c : cases) {
    auto key = device(c.key);
    key.setString("Vendor", "Dravik Quarvo GmbH");
    if (!c.library.empty()) key.setString("FunctionLibrary", c.library);
    key.setString("ConfigApplication", "/opt/quarvo/ptsetup");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.reason.empty()) {
      ptprobe::LoadedDevice d = ptprobe::loadDevice(c.key);
      EXPECT_TRUE(d.api.complete());
      EXPECT_EQ(d.configApplication, "/opt/quarvo/ptsetup");
      EXPECT_EQ(d.keyPath, std::string("Software\\PassThruSupport.04.04\\") + c.key);
      continue;
    }
    try {
      ptprobe::loadDevice(c.key);
      ADD_FAILURE() << "loaded";
    } catch (const DeviceLoadError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Can not load: ") + c.key);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  EXPECT_THROW(ptprobe::loadDevice("No Such Key"), DeviceLoadError);
}

}  // namespace
