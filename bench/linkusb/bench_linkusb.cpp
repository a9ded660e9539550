// linkusb.so (loaded by path) against a simulated Relay+ KV on a bus folder
// in /tmp, with its own registry hive there:
//  * BM_ReadThroughput: SELFTEST answers (4128 data bytes each) from the box
//    through the driver's receive ring into linkusb Read, in bytes/s;
//  * BM_DeviceCommandRoundTrip: one device command (0x06, firmware version)
//    written with Write and its answer read back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "link/HwSwInfo.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "usbbox/usb_box.h"

namespace {

constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Bench USB";

struct Setup {
  using InitFn = int (*)(uint32_t*, const char*, const char*, uint32_t);
  using WriteFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t);
  using ReadFn = uint32_t (*)(uint32_t, uint8_t*, uint32_t);
  using EventFn = uint32_t (*)(uint32_t);

  std::filesystem::path dir;
  std::unique_ptr<boxsim::UsbBox> box;
  plat::Library lib;
  WriteFn write = nullptr;
  ReadFn read = nullptr;
  uint32_t id = 0;
  std::optional<plat::Event> event;

  Setup() {
    dir = std::filesystem::temp_directory_path() / ("bench-linkusb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bus");
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    ::setenv("QUARVO_SIMBUS_DIR", (dir / "bus").c_str(), 1);
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);
    // At least 40 bytes, so the version text is read from the tail.
    std::ofstream((dir / "fw.h86").string()) << ":020000040000FA\n:00000001FF\n; firmware Version 1.00\n";
    auto p = plat::reg::Key::create(plat::reg::Root::LocalMachine, kKey).createSub("Parameter");
    p.setString("Firmware", (dir / "fw.h86").string());
    p.setString("BC", "42");
    p.setDword("USB Device", 3);
    box = std::make_unique<boxsim::UsbBox>((dir / "bus").string(),
                                           boxsim::UsbBoxConfig{.productId = 3, .runningVersion = "1.00"});
    if (!box->plug()) std::abort();
    lib = plat::Library::load(std::string(QUARVO_LIB_DIR) + "/linkusb.so");
    auto init = lib.function<InitFn>("Init");
    write = lib.function<WriteFn>("Write");
    read = lib.function<ReadFn>("Read");
    auto getEvent = lib.function<EventFn>("GetEvent");
    if (!init || !write || !read || !getEvent || init(&id, kKey, nullptr, 0) != 0) std::abort();
    event.emplace(plat::Event::borrow(getEvent(id), plat::Reset::Auto));
  }
  ~Setup() {
    lib.unload();
    box.reset();
    std::filesystem::remove_all(dir);
  }

  // Writes one frame and reads until one whole answer frame came back (its
  // length from its header); returns the bytes read, 0 on a time-out.
  size_t exchange(const uint8_t* frame, uint32_t n) {
    if (write(id, frame, n) != n) return 0;
    static uint8_t buf[8400];
    size_t got = 0, expected = 6;
    while (got < expected) {
      if (!event->wait(2000)) return 0;
      while (uint32_t r = read(id, buf + got, static_cast<uint32_t>(sizeof buf - got))) {
        got += r;
        if (got >= 4) expected = 6u + (buf[2] | (buf[3] << 8));
        if (got >= sizeof buf) return 0;
      }
    }
    return got;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ReadThroughput(benchmark::State& state) {
  auto& s = setup();
  const uint8_t selftest[] = {0x01, 0x00, 0x04, 0x00, 0x24, 0x01, 0x00, 0x00, 0x00, 0x02};
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t got = s.exchange(selftest, sizeof selftest);
    if (got < 4128) state.SkipWithError("short answer");
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadThroughput)->UseRealTime();

void BM_DeviceCommandRoundTrip(benchmark::State& state) {
  auto& s = setup();
  const uint8_t version[] = {0x01, 0x00, 0x00, 0x00, 0x06, 0x02};
  for (auto _ : state) {
    if (s.exchange(version, sizeof version) == 0) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_DeviceCommandRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
