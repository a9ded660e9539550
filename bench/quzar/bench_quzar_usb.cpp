// QZ2kkv1u.so (loaded by path) against a simulated Quzar box whose firmware
// already runs, on a simulated USB bus folder in /tmp with its own registry:
//  * BM_ObjectsToBox: CanL2TxObjectReq written with QZWROBJECT as fast as
//    they go, each confirmed by the box; objects/s until the box has taken
//    them all, and every confirmation read back by a second thread;
//  * BM_ObjectsFromBox: the box floods RxObjectInd objects (16 per
//    transfer) at the rate of a full-speed USB pipe; objects/s until the
//    last one is read, counters in order;
//  * BM_RequestConfirmation: GetTxFifoSizeReq written, the eventfd waited
//    on with poll, the confirmation read: the latency of the pair.
// Goals: at least 20,000 objects/s each way with none lost, latency median
// under 300 us. The program exits 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/registry.h"
#include "quzar.h"
#include "usbbox/usb_box.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kObjectsPerSecondGoal = 20000;
constexpr double kLatencyMedianGoalUs = 300;
// The box sends no faster than a full-speed USB bulk pipe carries (about
// 1.2 MB/s with 64-byte packets); the simulated bus itself has no such limit.
constexpr uint32_t kUsbBytesPerSecond = 1200000;
// How long without progress before what is missing counts as lost.
constexpr auto kQuiet = std::chrono::seconds(5);
std::vector<std::string> missed;  // goals missed, printed at the end

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<boxsim::UsbBox> box;
  plat::Library lib;
  QZSETEVENT_FN setEvent = nullptr;
  QZWROBJECT_FN write = nullptr;
  QZRDOBJECT_FN read = nullptr;
  int event = -1;

  Setup() {
    dir = std::filesystem::temp_directory_path() / ("bench-quzar-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bus");
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    ::setenv("QUARVO_SIMBUS_DIR", (dir / "bus").c_str(), 1);
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);
    auto key = plat::reg::Key::create(plat::reg::Root::LocalMachine,
                                      "SOFTWARE\\Dravik Quarvo GmbH\\Quzar\\Interfaces\\QZN4kv1u");
    key.setString("Dll", (dir / "QZ2kkv1u.so").string());
    key.setDword("_WinVer", 0);
    key.setDword("_MsgBox", 0);
    key.setString("_fopen_s 1", "r");
    key.setString("_fopen_s 2", "wt");
    key.setString("_fopen_s hexfile", "r");
    boxsim::UsbBoxConfig c;
    c.productId = 4;
    c.serial = "000345";
    c.quzar = true;
    c.quzarRunning = true;
    box = std::make_unique<boxsim::UsbBox>((dir / "bus").string(), c);
    if (!box->plug()) std::abort();
    lib = plat::Library::load(std::string(QUARVO_LIB_DIR) + "/QZ2kkv1u.so");
    setEvent = lib.function<QZSETEVENT_FN>("QZSETEVENT");
    write = lib.function<QZWROBJECT_FN>("QZWROBJECT");
    read = lib.function<QZRDOBJECT_FN>("QZRDOBJECT");
    event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!setEvent || !write || !read || setEvent(event) != QZ_OK) std::abort();
    uint8_t open[QZ_DRIVER_OPEN_REQ_LEN] = {QZ_DRIVER_OPEN_REQ_LEN, 0, QZ_OID_DriverOpenReq, 0, 'C', 'L', '2', '1'};
    uint8_t conf[256];
    if (write(open) != QZ_OK || read(conf) != QZ_OK || conf[2] != QZ_OID_DriverOpenConf || conf[3] != 0) {
      std::fprintf(stderr, "open failed: %s\n", reinterpret_cast<char*>(conf + 3));
      std::abort();
    }
    const uint8_t busOn[] = {4, QZ_GID_CanL2, QZ_OID_CanL2BusOnReq, 0};
    write(busOn);
    drain(1000);
  }
  ~Setup() {
    const uint8_t close[] = {3, 0, QZ_OID_DriverCloseReq};
    write(close);
    setEvent(-1);
    ::close(event);
    lib.unload();
    box.reset();
    std::filesystem::remove_all(dir);
  }

  bool waitEvent(int ms) {
    pollfd p{event, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    uint64_t v;
    return ::read(event, &v, sizeof v) == sizeof v;
  }
  // Reads whatever comes within ms of quiet.
  void drain(int ms) {
    uint8_t buf[256];
    do {
      while (read(buf) == QZ_OK) {
      }
    } while (waitEvent(ms));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ObjectsToBox(benchmark::State& state) {
  Setup& s = setup();
  constexpr uint32_t kCount = 20000;
  for (auto _ : state) {
    const uint64_t before = s.box->quzarFirmware()->objectsReceived();
    std::atomic<uint32_t> confirmed{0};
    std::thread reader([&] {
      uint8_t buf[256];
      auto lastProgress = Clock::now();
      while (confirmed < kCount && Clock::now() - lastProgress < kQuiet) {
        while (s.read(buf) == QZ_OK)
          if (buf[1] == QZ_GID_CanL2 && buf[2] == QZ_OID_CanL2TxObjectConf) {
            ++confirmed;
            lastProgress = Clock::now();
          }
        if (confirmed < kCount) s.waitEvent(50);
      }
    });
    uint8_t tx[18] = {18, QZ_GID_CanL2, QZ_OID_CanL2TxObjectReq, 0, 0, 8, 0x7E0 >> 3, (0x7E0 & 7) << 5};
    const auto start = Clock::now();
    // A refused write (the library said QZERR_WR_BUFFER_FULL) is no loss:
    // the client knows and writes it again, as an application would.
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
      tx[10] = static_cast<uint8_t>(i >> 8);
      tx[11] = static_cast<uint8_t>(i);
      const auto firstTry = Clock::now();
      while (s.write(tx) == QZERR_WR_BUFFER_FULL && Clock::now() - firstTry < kQuiet) ++refused;
    }
    // Lost: accepted but never taken by the box. Waited for as long as the
    // box still makes progress, so a slow, loaded machine is not a loss.
    uint64_t taken = 0;
    auto lastProgress = Clock::now();
    while ((taken = s.box->quzarFirmware()->objectsReceived() - before) < kCount &&
           Clock::now() - lastProgress < kQuiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (s.box->quzarFirmware()->objectsReceived() - before != taken) lastProgress = Clock::now();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    const double rate = static_cast<double>(taken) / seconds;
    state.SetIterationTime(seconds);
    state.counters["objects_per_s"] = rate;
    state.counters["lost"] = static_cast<double>(kCount - taken);
    state.counters["confirmations_missing"] = static_cast<double>(kCount - confirmed.load());
    state.counters["refused_and_rewritten"] = refused;
    if (rate < kObjectsPerSecondGoal || taken != kCount || confirmed != kCount)
      missed.push_back("PC to box: " + std::to_string(static_cast<int>(rate)) + " objects/s, " +
                       std::to_string(kCount - taken) + " lost, " + std::to_string(kCount - confirmed.load()) +
                       " confirmations missing");
  }
}
BENCHMARK(BM_ObjectsToBox)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ObjectsFromBox(benchmark::State& state) {
  Setup& s = setup();
  constexpr uint32_t kCount = 50000;
  for (auto _ : state) {
    s.drain(20);
    uint32_t got = 0, outOfOrder = 0;
    uint8_t buf[256];
    const auto start = Clock::now();
    std::atomic<bool> sent{false};
    std::thread box([&] {
      s.box->quzarFirmware()->flood(kCount, 16, kUsbBytesPerSecond);
      sent = true;
    });
    // Read for as long as objects keep coming: a stall of the loaded machine
    // delays objects but is no loss. Each counter must be the next one.
    auto lastProgress = Clock::now();
    while (got < kCount && Clock::now() - lastProgress < kQuiet) {
      while (s.read(buf) == QZ_OK) {
        if (buf[2] != QZ_OID_CanL2RxObjectInd) continue;
        const uint32_t counter = (uint32_t{buf[10]} << 24) | (buf[11] << 16) | (buf[12] << 8) | buf[13];
        if (counter != got) ++outOfOrder;
        ++got;
        lastProgress = Clock::now();
      }
      if (got < kCount) s.waitEvent(50);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The box is held back while nothing is read: read on until it is done.
    while (!sent) s.drain(10);
    box.join();
    const double rate = got / seconds;
    state.SetIterationTime(seconds);
    state.counters["objects_per_s"] = rate;
    state.counters["lost"] = static_cast<double>(kCount - got);
    state.counters["out_of_order"] = outOfOrder;
    if (rate < kObjectsPerSecondGoal || got != kCount || outOfOrder != 0)
      missed.push_back("box to PC: " + std::to_string(static_cast<int>(rate)) + " objects/s, " +
                       std::to_string(kCount - got) + " lost, " + std::to_string(outOfOrder) + " out of order");
  }
}
BENCHMARK(BM_ObjectsFromBox)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RequestConfirmation(benchmark::State& state) {
  Setup& s = setup();
  s.drain(20);
  const uint8_t req[] = {4, QZ_GID_CanL2, QZ_OID_CanL2GetTxFifoSizeReq, 0};
  std::vector<double> us;
  uint32_t timeouts = 0;
  for (auto _ : state) {
    uint8_t buf[256];
    const auto start = Clock::now();
    s.write(req);
    bool found = false;
    while (!found) {
      while (s.read(buf) == QZ_OK)
        if (buf[2] == QZ_OID_CanL2GetTxFifoSizeConf) found = true;
      if (!found && !s.waitEvent(1000)) break;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!found) ++timeouts;
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
  }
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  state.counters["timeouts"] = timeouts;
  if (median >= kLatencyMedianGoalUs || timeouts != 0)
    missed.push_back("request/confirmation: median " + std::to_string(static_cast<int>(median)) + " us, " +
                     std::to_string(timeouts) + " time-outs");
}
BENCHMARK(BM_RequestConfirmation)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& m : missed) std::fprintf(stderr, "goal missed: %s\n", m.c_str());
  return missed.empty() ? 0 : 1;
}
