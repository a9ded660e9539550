// passthru32.so, loaded by path as applications load it, on a network device
// served by the box simulator on loopback, with its own registry hive in a
// fresh folder under /tmp:
//  * BM_TracingOff: PassThruReadMsgs with time-out 0 on an open CAN channel
//    whose receive buffer is empty, with tracing off (QUARVO_TRACE unset)
//    while the registry's debug level asks for every line, against a
//    baseline of the same call with the debug level 0, in alternating
//    blocks. Goal: the difference is not measurable (at most 2 %, median of
//    5 repetitions, CPU time of the calling thread).
//  * BM_ReadMsgsEmpty/<mode>: the same call with tracing on, in symbolic and
//    in values mode; run only when QUARVO_TRACE names a file (scripts/bench
//    does that in a second run). No goal: the caller pays for formatting.
//  * BM_ReadVbattRoundTrip: PassThruIoctl(READ_VBATT), one device command
//    to the box and its answer.
// The debug level is read at every PassThruOpen, so each block opens the
// device with its own level.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../common/Goals.h"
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
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);  // the pause after a close is not measured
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

constexpr uint32_t kEveryLine = 0xC000001Fu;  // tracing, symbolic, every data bit

uint64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// CPU nanoseconds per empty read of a device opened with this debug level:
// the best of a few runs of calls, so that a run another process disturbed
// does not count.
double emptyReadNs(uint32_t level, benchmark::State& state) {
  Bench& b = bench();
  const uint32_t device = b.openWith(level);
  uint32_t channel = 0;
  if (device == 0 || b.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
    state.SkipWithError("open or connect failed");
    return 0;
  }
  constexpr int kCalls = 20000;
  PASSTHRU_MSG msg{};
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const uint64_t start = threadCpuNs();
    for (int i = 0; i < kCalls; ++i) {
      uint32_t count = 1;
      benchmark::DoNotOptimize(b.readMsgs(channel, &msg, &count, 0));
    }
    best = std::min(best, double(threadCpuNs() - start) / kCalls);
  }
  b.close(device);
  return best;
}

void BM_TracingOff(benchmark::State& state) {
  double base = 0, off = 0;
  for (auto _ : state) {
    // Alternating blocks, so that a change of the machine's load hits both.
    for (int block = 0; block < 3; ++block) {
      base += emptyReadNs(0, state);
      off += emptyReadNs(kEveryLine, state);
    }
  }
  state.counters["baseline_ns"] = base / 3 / double(state.iterations());
  state.counters["tracing_off_ns"] = off / 3 / double(state.iterations());
  state.counters["difference_pct"] = base > 0 ? (off / base - 1.0) * 100.0 : 0;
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

const benchgoal::Goal kGoals[] = {
    {"BM_TracingOff", "difference_pct", benchgoal::Kind::AtMost, 2.0,
     "tracing off costs at most 2 % more than the baseline"},
};

}  // namespace

int main(int argc, char** argv) {
  const char* trace = std::getenv("QUARVO_TRACE");
  if (trace == nullptr || *trace == '\0') {
    benchmark::RegisterBenchmark("BM_TracingOff", BM_TracingOff)->Iterations(1)->Repetitions(5);
  } else {
    benchmark::RegisterBenchmark("BM_ReadMsgsEmpty/tracing_symbolic", BM_ReadMsgsEmpty, 0xC000001Fu);
    benchmark::RegisterBenchmark("BM_ReadMsgsEmpty/tracing_values", BM_ReadMsgsEmpty, 0x8000001Fu);
  }
  benchmark::RegisterBenchmark("BM_ReadVbattRoundTrip", BM_ReadVbattRoundTrip)->UseRealTime();
  return benchgoal::runJudged(argc, argv, kGoals);
}
