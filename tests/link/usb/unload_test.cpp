// linkusb.so loaded and freed again and again, as passthru32.so does at every
// close and every failed open, in a build with libusb: each cycle asks for
// devices (which starts libusb), and nothing may stay behind: no descriptor,
// no thread (a thread left in a freed module crashes the process later).
#include <filesystem>

#include "support/TestEnv.h"
#include "platform/library.h"

namespace {

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class LinkUsbUnload : public testenv::EnvTest {};

TEST_F(LinkUsbUnload, TwoHundredLoadCyclesLeaveNoDescriptorOrThread) {
  // A device key whose product makes FindDevice enumerate the present devices.
  auto parameter = machineKey("Software\\PassThruSupport.04.04\\Unload\\Parameter");
  parameter.setDword("USB Device", 8);
  const std::string path = testenv::libraryPath("linkusb.so");
  auto cycle = [&] {
    plat::Library lib = plat::Library::load(path);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    auto find = lib.function<uint32_t (*)(const char*, const char*)>("FindDevice");
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find("Software\\PassThruSupport.04.04\\Unload", ""), 55u);
  };
  cycle();  // what the first use sets up once (the trace sink) is not counted
  const size_t fds = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

}  // namespace
