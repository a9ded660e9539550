// The configurator's tests: their own registry, a home folder of their own
// (for ~/.passthru) and maker device keys.
#pragma once

#include <cstdlib>
#include <string>

#include "DeviceTable.h"
#include "support/TestEnv.h"

namespace ptsetup_test {

using plat::reg::Key;
using plat::reg::Root;

class PtsetupTest : public testenv::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    home_ = dir_.file("home");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", savedHome_.c_str(), 1);
  }

  // A maker device key with a Parameter key; returns the Parameter key.
  static Key makerDevice(const std::string& name, const std::string& library = "/opt/quarvo/lib/passthru32.so") {
    auto key = Key::create(Root::LocalMachine, std::string(ptsetup::kDevicesKey) + "\\" + name);
    key.setString("Vendor", ptsetup::kVendor);
    key.setString("FunctionLibrary", library);
    return key.createSub("Parameter");
  }
  static Key parameterKey(const std::string& name) {
    return *Key::open(Root::LocalMachine, std::string(ptsetup::kDevicesKey) + "\\" + name + "\\Parameter");
  }
  std::string passthruFolder() const { return home_ + "/.passthru"; }

  std::string home_;

 private:
  std::string savedHome_;
};

}  // namespace ptsetup_test
