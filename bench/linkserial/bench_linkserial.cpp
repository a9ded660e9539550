// Payload bytes per second of 4 KiB frames from linkserial.so to the
// simulated box over a 115200-baud virtual line, by block size. The line
// itself carries 11,520 bytes/s (8N1); the counter "line_share" is the
// payload rate as a share of that. Goal: at least 90 % of the line rate
// with block size 256 (median of 3 repetitions).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/Goals.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "serialbox/serial_box.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Bench Serial";
constexpr double kLineBytesPerSecond = 115200.0 / 10.0;

// Set-up order matters here: the environment variables and registry values are in place, and the
// box is already serving behind the COM5 link, before the library is loaded and Init runs. Each
// benchmark run builds its own rig in a randomly numbered directory.
struct Rig {
  fs::path dir;
  std::unique_ptr<boxsim::SerialBox> box;
  plat::Library lib;
  int (*Init)(uint32_t*, const char*, const char*, uint32_t) = nullptr;
  int (*Deinit)(uint32_t) = nullptr;
  uint32_t (*Write)(uint32_t, const uint8_t*, uint32_t) = nullptr;
  void (*SetSerialBlocksize)(uint32_t, uint32_t) = nullptr;
  uint32_t id = 0;
  // Payload bytes that have arrived at the box since the rig was built. The frame handler adds to
  // it while the benchmark loop polls it, hence the atomic. It is never reset, so a reader has to
  // compare against an earlier snapshot.
  std::atomic<uint64_t> received{0};

  explicit Rig(uint32_t blockSize) {
    dir = fs::temp_directory_path() / ("quarvo-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "comports");
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    ::setenv("QUARVO_COMPORTS_DIR", (dir / "comports").c_str(), 1);
    ::setenv("QUARVO_TRACE", (dir / "trace.log").c_str(), 1);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Init. Its version text equals flashVersion below; change the two together.
    std::ofstream(dir / "fw.h86") << ":00000001FF\n; padding to forty bytes.... Version 2.05\n";
    auto p = plat::reg::Key::create(plat::reg::Root::LocalMachine, kKey).createSub("Parameter");
    // This number must match the COM5 link made further down.
    p.setDword("ComPort", 5);
    p.setDword("Baudrate", 115200);
    for (const char* v : {"BootFile1", "BootFile2", "Firmware"}) p.setString(v, (dir / "fw.h86").string());
    p.setDword("ResetType", 1);

    boxsim::SerialBoxConfig config;
    config.flashVersion = "2.05";
    box = std::make_unique<boxsim::SerialBox>(boxsim::BoxConfig{}, config);
    std::string error;
    if (!box->serveVirtual((dir / "box.sock").string(), &error)) throw std::runtime_error(error);
    fs::create_symlink(dir / "box.sock", dir / "comports" / "COM5");
    // Takes off the 6 bytes that surround the payload: a 4102-byte frame counts as 4096.
    box->setFrameHandler([this](const std::vector<uint8_t>& f) { received += f.size() - 6; });

    lib = plat::Library::load(std::string(QUARVO_BENCH_BUILD_DIR) + "/lib/linkserial.so");
    Init = lib.function<decltype(Init)>("Init");
    Deinit = lib.function<decltype(Deinit)>("Deinit");
    Write = lib.function<decltype(Write)>("Write");
    SetSerialBlocksize = lib.function<decltype(SetSerialBlocksize)>("SetSerialBlocksize");
    if (Init == nullptr || Init(&id, kKey, nullptr, 0) != 0) throw std::runtime_error("Init failed");
    // Needs the id that Init filled in, so it can't move ahead of that call.
    SetSerialBlocksize(id, blockSize);
  }
  // The library lets go of its connection while the box is still there. Resetting the box here,
  // before the members are destroyed, also ends the use of the handler that captured this rig. The
  // error code keeps a failed removal from throwing out of the destructor.
  ~Rig() {
    Deinit(id);
    box.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_SerialPayload(benchmark::State& state) {
  const uint32_t blockSize = static_cast<uint32_t>(state.range(0));
  constexpr size_t kPayload = 4096;
  constexpr int kFrames = 8;
  Rig rig(blockSize);
  std::vector<uint8_t> frame(kPayload + 6, 0x5A);
  frame[0] = 0x01;
  // The length goes low byte first: 4096 is 0x1000, so these two bytes are 0x00 and 0x10.
  frame[2] = kPayload & 0xFF;
  frame[3] = kPayload >> 8;
  frame[4] = 0x04;
  frame.back() = 0x02;
  uint64_t payload = 0;
  for (auto _ : state) {
    const uint64_t before = rig.received;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      size_t sent = 0;
      while (sent < frame.size()) {
        // Write may accept only part of the frame, so the next call continues at the first byte
        // not yet taken, after a short pause for the line to drain.
        sent += rig.Write(rig.id, frame.data() + sent, static_cast<uint32_t>(frame.size() - sent));
        if (sent < frame.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    while (rig.received - before < kFrames * kPayload) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The clock stops only once the box has the whole payload, not when Write has accepted it.
    // Eight frames are 32,768 payload bytes, at least 2.84 s at 11,520 bytes/s.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    payload += kFrames * kPayload;
  }
  state.SetBytesProcessed(static_cast<int64_t>(payload));
  state.counters["payload_Bps"] = benchmark::Counter(static_cast<double>(payload), benchmark::Counter::kIsRate);
  // kIsRate divides by the manual time. Two iterations carry 65,536 bytes, or 5.69 s worth of
  // line; measured in 6.0 s, that gives a share of 0.95.
  state.counters["line_share"] = benchmark::Counter(static_cast<double>(payload) / kLineBytesPerSecond,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerialPayload)->Arg(64)->Arg(256)->UseManualTime()->Iterations(2)->Repetitions(3)->Unit(benchmark::kMillisecond);

// Block size 64 has no goal: each block costs 3 bytes of framing and an ACK
// turn-around, so small blocks lose more by design.
const benchgoal::Goal kGoals[] = {
    {"BM_SerialPayload/256", "line_share", benchgoal::Kind::AtLeast, 0.9,
     "at least 90 % of the line rate"},
};

}  // namespace

int main(int argc, char** argv) { return benchgoal::runJudged(argc, argv, kGoals); }
