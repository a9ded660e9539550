// The boxsim program's --registry option: the device key it writes, how it
// treats a hive that exists, and that it keeps serving in the background.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/net.h"
#include "platform/registry.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace reg = plat::reg;

// Both the program and the tests reach this path under the local machine root. The prepared hive
// in the second test spells it out again as text, so a change here has to be made there too.
constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Quarvo Simulator";

std::string boxsim() { return testenv::buildDir() + "/bin/boxsim"; }

// Listening on port 0 lets the system pick a number. The listener goes away on return, which
// leaves the number for the program to bind. A result of 0 means no listener could be made, so
// callers check for it first.
uint16_t freePort() {
  auto listener = plat::net::TcpListener::listen("127.0.0.1", 0);
  return listener ? listener->port() : 0;
}

class BoxsimRegistry : public ::testing::Test {
 protected:
  // Points registry reads in the test process at the directory the program is given with
  // --registry, so both work on one hive.
  void SetUp() override { ::setenv("QUARVO_REGISTRY_DIR", registry_.c_str(), 1); }

  // The stream is a temporary that closes at the end of its statement, so the whole text is on
  // disk before a test starts the program.
  void writeHive(const std::string& text) {
    fs::create_directories(registry_);
    std::ofstream(registry_ + "/machine.reg") << text;
  }

  testenv::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  const std::string registry_ = dir_.file("registry");
};

TEST_F(BoxsimRegistry, WritesTheKeyOfItsPortBeforeThePortLine) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  testenv::ChildProcess sim({boxsim(), "--registry", registry_, "--port", std::to_string(port)});
  std::string line;
  // The port line is the signal to go on: the key is expected to be complete by then, so the reads
  // below neither poll nor sleep.
  ASSERT_TRUE(sim.readLine(&line, 10000));
  EXPECT_EQ(line, std::to_string(port));

  auto device = reg::Key::open(reg::Root::LocalMachine, kKey);
  ASSERT_TRUE(device) << "no device key after the port line";
  // Compares the files themselves, not the spelling of their paths, so a link or a different route
  // to the same library also passes.
  EXPECT_TRUE(fs::equivalent(device->getString("FunctionLibrary").value_or("/none"),
                             testenv::libraryPath("passthru32.so")));
  auto parameter = device->openSub("Parameter");
  ASSERT_TRUE(parameter);
  EXPECT_EQ(parameter->getString("Interface"), "DEFAULT");
  EXPECT_TRUE(fs::equivalent(parameter->getString("Data Link Layer").value_or("/none"),
                             testenv::libraryPath("linknet.so")));
  EXPECT_EQ(parameter->getString("IP Address"), "127.0.0.1");
  EXPECT_EQ(parameter->getDword("Tk Port"), port);  // a dword, not text
  EXPECT_EQ(parameter->getString("BC"), "42");

  // Its input has ended (/dev/null), yet it serves until it is killed.
  EXPECT_EQ(sim.wait(300), -1) << "boxsim --registry ended by itself";
}

TEST_F(BoxsimRegistry, UpdatesAnExistingHiveAndKeepsTheRest) {
  // The hive starts with a neighbour's key and with the program's own Parameter key, holding an
  // old port of 1 and a value the program does not write. Only the port may change.
  writeHive(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Other Box]\n"
      "\"FunctionLibrary\"=\"/opt/other/j2534.so\"\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Quarvo Simulator\\Parameter]\n"
      "\"Tk Port\"=dword:00000001\n"
      "\"Comment\"=\"kept\"\n");
  // No --port here, so the expected dword comes from the line the program prints.
  testenv::ChildProcess sim({boxsim(), "--registry", registry_});
  std::string port;
  ASSERT_TRUE(sim.readLine(&port, 10000));

  auto other = reg::Key::open(reg::Root::LocalMachine, "Software\\PassThruSupport.04.04\\Other Box");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getString("FunctionLibrary"), "/opt/other/j2534.so");
  auto parameter = reg::Key::open(reg::Root::LocalMachine, std::string(kKey) + "\\Parameter");
  ASSERT_TRUE(parameter);
  EXPECT_EQ(parameter->getDword("Tk Port"), static_cast<uint32_t>(std::stoul(port)));
  EXPECT_EQ(parameter->getString("Comment"), "kept");
}

TEST_F(BoxsimRegistry, HiveThatDoesNotParseIsNamedAndLeftAlone) {
  // The section header lacks its closing bracket, which makes the hive unreadable as a whole.
  const std::string broken = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\n";
  writeHive(broken);
  testenv::ChildProcess sim({boxsim(), "--registry", registry_});
  std::string out;
  EXPECT_EQ(sim.wait(10000, &out), 1);
  EXPECT_THAT(out, HasSubstr("machine.reg:"));
  // Compared byte for byte, so even a rewrite with equivalent content would fail.
  EXPECT_EQ(testenv::readFile(registry_ + "/machine.reg"), broken);
}

}  // namespace
