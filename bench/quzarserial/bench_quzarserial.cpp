// QZN4quo_.so against the simulated Quzar box on a 115200-baud virtual line
// (8N1: 11,520 bytes/s): 64-byte objects per second each way, as a share of
// the line rate (goal: at least 85 %), and the time of a request and its
// confirmation. The program exits with 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "quzar.h"
#include "quzarserial/quzar_serial_box.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kLineBytesPerSecond = 115200.0 / 10.0;
constexpr double kGoalShare = 0.85;
constexpr size_t kObjectLength = 64;
// One iteration moves 150 * 64 = 9,600 bytes, about 0.83 s at the full line rate.
constexpr uint32_t kObjects = 150;

// Filled by checkGoal while the benchmarks run and read by main afterwards, where a single entry
// is enough to make the exit code 1.
std::vector<std::string> g_missed;

// The box must be serving and linked as COM5 before the open request is written, because opening
// needs a box that answers. The benchmarks each build their own rig, so no queued objects carry
// over from one to the next.
struct Rig {
  fs::path dir;
  std::unique_ptr<boxsim::QuzarSerialBox> box;
  plat::Library lib;
  QZWROBJECT_FN write = nullptr;
  QZRDOBJECT_FN read = nullptr;
  QZSETEVENT_FN setEvent = nullptr;
  int event = -1;
  // Counts objects the box has taken, but only after a benchmark installs a firmware callback that
  // increments it. It keeps growing across iterations.
  std::atomic<uint64_t> atBox{0};

  Rig() {
    dir = fs::temp_directory_path() / ("quarvo-bench-qz-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "comports");
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    ::setenv("QUARVO_COMPORTS_DIR", (dir / "comports").c_str(), 1);
    // The library and the registry library it needs, found beside it.
    for (const char* name : {"QZN4quo_.so", "libquarvoreg.so"})
      fs::copy_file(std::string(QUARVO_BENCH_BUILD_DIR) + "/lib/" + name, dir / name);
    box = std::make_unique<boxsim::QuzarSerialBox>();
    std::string error;
    if (!box->serveVirtual((dir / "box.sock").string(), &error)) throw std::runtime_error(error);
    fs::create_symlink(dir / "box.sock", dir / "comports" / "COM5");
    lib = plat::Library::load((dir / "QZN4quo_.so").string());
    write = lib.function<QZWROBJECT_FN>("QZWROBJECT");
    read = lib.function<QZRDOBJECT_FN>("QZRDOBJECT");
    setEvent = lib.function<QZSETEVENT_FN>("QZSETEVENT");
    if (!write || !read || !setEvent) throw std::runtime_error("cannot load QZN4quo_.so: " + lib.error());
    // Non-blocking, so reading the event in readObjects returns at once even if there is nothing
    // to collect.
    event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    setEvent(event);
    // Byte 0 is the object's own length, followed by group and object id. The 5 goes with the COM5
    // link above, since this rig writes no port number to the registry.
    uint8_t open[QZ_DRIVER_OPEN_REQ_LEN] = {QZ_DRIVER_OPEN_REQ_LEN, QZ_GID_Driver, QZ_OID_DriverOpenReq, 5,
                                            'C', 'L', '2', '1'};
    write(open);
    uint8_t conf[256];
    // There is no wait between write and read, so this relies on the confirmation being ready when
    // the write returns. A zero in byte 3 means the open succeeded.
    if (read(conf) != QZ_OK || conf[3] != 0) throw std::runtime_error("open failed");
  }
  ~Rig() {
    const uint8_t close[3] = {3, QZ_GID_Driver, QZ_OID_DriverCloseReq};
    write(close);
    // Detaches the event before its descriptor is closed; otherwise the library could signal a
    // number the system has since given to something else.
    setEvent(-1);
    ::close(event);
    lib = plat::Library();
    // Done by hand after the library is dropped, and before atBox is destroyed, because the
    // firmware callback may still refer to that counter.
    box.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Reads until n objects came (or 30 s passed); returns how many.
  uint32_t readObjects(uint32_t n) {
    // Counts objects of whatever type, so callers must first read away anything they don't want
    // counted.
    uint32_t got = 0;
    uint8_t buf[256];
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (got < n && Clock::now() < until) {
      while (got < n && read(buf) == QZ_OK) ++got;
      // The queue is emptied before waiting, and the wait lasts at most 5 ms, so the deadline and
      // the queue are checked again even if no signal comes. Reading the eventfd resets it to
      // zero; without that, poll would return immediately each time.
      pollfd p{event, POLLIN, 0};
      if (got < n && ::poll(&p, 1, 5) > 0) {
        uint64_t v;
        (void)!::read(event, &v, sizeof v);
      }
    }
    return got;
  }
};

std::vector<uint8_t> object64(uint32_t i) {
  // Fills the object with the low byte of i, which differs for all 150 objects of an iteration.
  // The first three bytes are then overwritten with length, group and id.
  std::vector<uint8_t> o(kObjectLength, static_cast<uint8_t>(i));
  o[0] = kObjectLength;
  o[1] = QZ_GID_KLine;
  o[2] = QZ_OID_KLineTxBlockReq;
  return o;
}

void checkGoal(benchmark::State& state, const char* what, double share) {
  state.counters["line_share"] = share;
  // A share of exactly 0.85 passes. A share of 0.80 records "80 % of the line rate, goal 85 %".
  if (share < kGoalShare) {
    char text[128];
    std::snprintf(text, sizeof text, "%s: %.0f %% of the line rate, goal %.0f %%", what, share * 100, kGoalShare * 100);
    g_missed.emplace_back(text);
  }
}

void BM_ObjectsToBox(benchmark::State& state) {
  Rig rig;
  rig.box->setFirmware([&](const std::vector<uint8_t>&) { ++rig.atBox; });
  double seconds = 0;
  uint64_t objects = 0;
  for (auto _ : state) {
    const uint64_t before = rig.atBox;
    const auto t0 = Clock::now();
    for (uint32_t i = 0; i < kObjects; ++i) {
      const auto o = object64(i);
      while (rig.write(o.data()) == QZERR_WR_BUFFER_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Acceptance by write isn't arrival, so the clock runs on until the box has counted all
    // objects. After 30 s the loop gives up, and objects still missing lower the rate.
    while (rig.atBox - before < kObjects && Clock::now() - t0 < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    objects += rig.atBox - before;
  }
  const double rate = static_cast<double>(objects) / seconds;
  state.counters["objects_per_s"] = rate;
  // Example: 300 objects in 1.8 s are 166.7 objects/s, or 10,667 bytes/s, a share of 0.93.
  checkGoal(state, "PC to box", rate * kObjectLength / kLineBytesPerSecond);
}
BENCHMARK(BM_ObjectsToBox)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ObjectsFromBox(benchmark::State& state) {
  Rig rig;
  // One answer first: the box has taken the start of the numbering.
  const uint8_t info[4] = {4, QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, 0};
  rig.write(info);
  // Also takes this confirmation off the queue, so that it isn't counted as one of the measured
  // objects.
  rig.readObjects(1);
  double seconds = 0;
  uint64_t objects = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (uint32_t i = 0; i < kObjects; ++i) rig.box->sendObject(object64(i));
    // Returns fewer than asked after 30 s; only objects really read enter the rate.
    objects += rig.readObjects(kObjects);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double rate = static_cast<double>(objects) / seconds;
  state.counters["objects_per_s"] = rate;
  checkGoal(state, "box to PC", rate * kObjectLength / kLineBytesPerSecond);
}
BENCHMARK(BM_ObjectsFromBox)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A request and its confirmation (CanL2GetChannelInfoReq, 4 bytes, and its
// 10-byte confirmation: 18 bytes on the line with the package framing).
void BM_RequestConfirmation(benchmark::State& state) {
  Rig rig;
  const uint8_t info[4] = {4, QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, 0};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.write(info);
    // Leaving here also skips the statistics below, which need at least one sample.
    if (rig.readObjects(1) != 1) return state.SkipWithError("no confirmation");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  std::sort(us.begin(), us.end());
  // With 100 sorted samples this picks index 50, the upper of the two middle values, and the next
  // line index 90.
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}
BENCHMARK(BM_RequestConfirmation)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& m : g_missed) std::fprintf(stderr, "goal missed: %s\n", m.c_str());
  return g_missed.empty() ? 0 : 1;
}
