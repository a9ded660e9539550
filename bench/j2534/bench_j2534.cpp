// passthru32.so, loaded by path as applications load it, on a network device
// served by the box simulator on loopback, with its own registry hive and
// trace file in a fresh folder under /tmp:
//  * BM_ReadMsgsEmpty/<mode>: PassThruReadMsgs with time-out 0 on an open
//    CAN channel whose receive buffer is empty (the export frame, the
//    lookups and the trace lines, no traffic to the box), with the debug
//    level off, in symbolic and in values mode;
//  * BM_ReadVbattRoundTrip: PassThruIoctl(READ_VBATT), one device command
//    to the box and its answer, with tracing off.
// The debug level is read at every PassThruOpen, so each benchmark opens the
// device with its own level.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "boxsim/simulator.h"
#include "j2534.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kTraceKey = "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver";

struct Bench {
  fs::path dir;
  boxsim::Simulator sim;
  plat::Library lib;
  decltype(&PassThruOpen) open = nullptr;
  decltype(&PassThruClose) close = nullptr;
  decltype(&PassThruConnect) connect = nullptr;
  decltype(&PassThruReadMsgs) readMsgs = nullptr;
  decltype(&PassThruIoctl) ioctl = nullptr;

  Bench() {
    dir = fs::temp_directory_path() /
          ("bench-j2534-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    // The sink reads its settings when passthru32.so brings it in.
    ::setenv("QUARVO_TRACE", (dir / "trace.log").c_str(), 1);
    uint16_t port = sim.startTcp("127.0.0.1", 0);
    if (port == 0) throw std::runtime_error("simulator did not start");
    auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine,
                                         "Software\\PassThruSupport.04.04\\Bench Net");
    device.setString("FunctionLibrary", "/opt/quarvo/passthru32.so");
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "DEFAULT");
    parameter.setString("Data Link Layer", std::string(QUARVO_LIB_DIR) + "/linknet.so");
    parameter.setString("IP Address", "127.0.0.1");
    parameter.setDword("Tk Port", port);
    parameter.setString("BC", "42");
    lib = plat::Library::load(std::string(QUARVO_LIB_DIR) + "/passthru32.so");
    if (!lib.loaded()) throw std::runtime_error(lib.error());
    open = lib.function<decltype(open)>("PassThruOpen");
    close = lib.function<decltype(close)>("PassThruClose");
    connect = lib.function<decltype(connect)>("PassThruConnect");
    readMsgs = lib.function<decltype(readMsgs)>("PassThruReadMsgs");
    ioctl = lib.function<decltype(ioctl)>("PassThruIoctl");
  }
  ~Bench() {
    lib.unload();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Opens the device with this debug level; returns its DeviceID or 0.
  uint32_t openWith(uint32_t level) {
    plat::reg::Key::create(plat::reg::Root::LocalMachine, kTraceKey).setDword("Dbg Level", level);
    uint32_t id = 0;
    return open(nullptr, &id) == STATUS_NOERROR ? id : 0;
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_ReadMsgsEmpty(benchmark::State& state, uint32_t level) {
  Bench& b = bench();
  uint32_t device = b.openWith(level);
  uint32_t channel = 0;
  if (device == 0 || b.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
    state.SkipWithError("open or connect failed");
    return;
  }
  PASSTHRU_MSG msg{};
  for (auto _ : state) {
    uint32_t count = 1;
    benchmark::DoNotOptimize(b.readMsgs(channel, &msg, &count, 0));
  }
  b.close(device);
}

void BM_ReadVbattRoundTrip(benchmark::State& state) {
  Bench& b = bench();
  uint32_t device = b.openWith(0);
  if (device == 0) {
    state.SkipWithError("open failed");
    return;
  }
  uint32_t millivolts = 0;
  for (auto _ : state) {
    if (b.ioctl(device, READ_VBATT, nullptr, &millivolts) != STATUS_NOERROR) {
      state.SkipWithError("READ_VBATT failed");
      break;
    }
  }
  b.close(device);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadMsgsEmpty, tracing_off, 0u);
BENCHMARK_CAPTURE(BM_ReadMsgsEmpty, tracing_symbolic, 0xC000001Fu);
BENCHMARK_CAPTURE(BM_ReadMsgsEmpty, tracing_values, 0x8000001Fu);
BENCHMARK(BM_ReadVbattRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
