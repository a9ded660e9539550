// CAN receive throughput at the machine's limit, on the three receive paths
// of passthru32.so: byte mode (linknet, Interface DEFAULT), block mode
// (linknet, Interface ETH) and the simulated USB box (linkusb, block mode).
//
// Each repetition starts a fresh simulated box and floods its CAN1 bus with
// 51,200 frames on 0x123 six times (over TCP as fast as the box can send: TCP
// holds it back when the reader lags; over USB, which cannot hold the box
// back, at 300,000 frames/s): first read by a minimal raw
// client straight from the box (a TCP socket, or linkusb's Read for USB),
// which starts raw CAN with a pass filter by sending the command frames
// itself and only counts frames; then read through passthru32.so with
// PassThruReadMsgs, 64 messages per call, every frame's counter checked;
// three times each, alternating, and each reader's best flood counts.
//
// Goals (median of 5 repetitions unless said otherwise):
//  * through the library at least 150,000 frames/s;
//  * through the library at least 0.8 of the raw client's rate (best floods);
//  * no frame lost or out of order, in any repetition;
//  * under 2 us of CPU per received frame in the library's own threads (the
//    receive thread and the link's reader, named "qv-..."; the calling
//    thread's CPU is reported beside it as caller_cpu_us).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../common/Goals.h"
#include "../common/ThreadCpu.h"
#include "boxsim/simulator.h"
#include "can/can_firmware.h"
#include "j2534.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "usbbox/usb_box.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFloodId = 0x123;
constexpr uint32_t kBatch = 64;
constexpr uint32_t kFrames = 800 * kBatch;
constexpr uint8_t kCanHandle = 5;
constexpr int kRepetitions = 5;
constexpr int kFloodsPerRepetition = 3;  // per reader, alternating
// The simulated USB box's pace, in frames per second.
constexpr uint32_t kUsbPaceFramesPerSecond = 300000;
constexpr const char* kDeviceKey = "Software\\PassThruSupport.04.04\\Bench Receive";

const benchgoal::Goal kGoals[] = {
    {"BM_Receive/DEFAULT", "lib_fps", benchgoal::Kind::AtLeast, 150000, "at least 150,000 frames/s"},
    {"BM_Receive/DEFAULT", "lib_to_raw", benchgoal::Kind::AtLeast, 0.8, "at least 0.8 of the raw client"},
    {"BM_Receive/DEFAULT", "lost", benchgoal::Kind::AtMostEveryRun, 0, "no frame lost"},
    {"BM_Receive/DEFAULT", "lib_cpu_us", benchgoal::Kind::AtMost, 2.0, "under 2 us CPU per frame"},
    {"BM_Receive/ETH", "lib_fps", benchgoal::Kind::AtLeast, 150000, "at least 150,000 frames/s"},
    {"BM_Receive/ETH", "lib_to_raw", benchgoal::Kind::AtLeast, 0.8, "at least 0.8 of the raw client"},
    {"BM_Receive/ETH", "lost", benchgoal::Kind::AtMostEveryRun, 0, "no frame lost"},
    {"BM_Receive/ETH", "lib_cpu_us", benchgoal::Kind::AtMost, 2.0, "under 2 us CPU per frame"},
    {"BM_Receive/USB", "lib_fps", benchgoal::Kind::AtLeast, 150000, "at least 150,000 frames/s"},
    {"BM_Receive/USB", "lib_to_raw", benchgoal::Kind::AtLeast, 0.8, "at least 0.8 of the raw client"},
    {"BM_Receive/USB", "lost", benchgoal::Kind::AtMostEveryRun, 0, "no frame lost"},
    {"BM_Receive/USB", "lib_cpu_us", benchgoal::Kind::AtMost, 2.0, "under 2 us CPU per frame"},
};

enum class Path { Default, Eth, Usb };

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// ---------------------------------------------------------------------------
// The process's folder, registry hive and passthru32.so.

struct Process {
  fs::path dir;
  plat::Library lib;
  decltype(&PassThruOpen) open = nullptr;
  decltype(&PassThruClose) close = nullptr;
  decltype(&PassThruConnect) connect = nullptr;
  decltype(&PassThruReadMsgs) readMsgs = nullptr;
  decltype(&PassThruStartMsgFilter) startMsgFilter = nullptr;
  decltype(&PassThruGetLastError) getLastError = nullptr;

  Process() {
    std::random_device seed;
    do {
      dir = fs::temp_directory_path() / ("bench-receive-" + std::to_string(seed()));
    } while (!fs::create_directory(dir));
    fs::create_directory(dir / "bus");
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    ::setenv("QUARVO_SIMBUS_DIR", (dir / "bus").c_str(), 1);
    ::setenv("QUARVO_PAUSE_SCALE", "0.01", 1);  // the pause after a close is not measured
    std::ofstream(dir / "fw.h86") << ":020000040000FA\n:00000001FF\n; firmware Version 1.00\n";
    lib = plat::Library::load(std::string(QUARVO_LIB_DIR) + "/passthru32.so");
    if (!lib.loaded()) die("cannot load passthru32.so: " + lib.error());
    open = lib.function<decltype(open)>("PassThruOpen");
    close = lib.function<decltype(close)>("PassThruClose");
    connect = lib.function<decltype(connect)>("PassThruConnect");
    readMsgs = lib.function<decltype(readMsgs)>("PassThruReadMsgs");
    startMsgFilter = lib.function<decltype(startMsgFilter)>("PassThruStartMsgFilter");
    getLastError = lib.function<decltype(getLastError)>("PassThruGetLastError");
    if (!open || !close || !connect || !readMsgs || !startMsgFilter || !getLastError) die("exports missing");
  }
  ~Process() {
    lib.unload();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string lastError() const {
    char text[80] = "";
    getLastError(text);
    return text;
  }
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "bench_receive: %s\n", what.c_str());
    std::exit(2);
  }
};

Process& process() {
  static Process p;
  return p;
}

// ---------------------------------------------------------------------------
// The raw client: command frames out, a frame counter on what comes back.

std::vector<uint8_t> commandFrame(uint8_t handle, uint8_t code, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f{0x01, handle, uint8_t(payload.size()), uint8_t(payload.size() >> 8), code};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0x02);
  return f;
}

// Raw CAN on handle 5 with a pass filter for the flood's identifier, as the
// library starts it (board 42: identifiers as 32-bit little-endian numbers).
std::vector<std::vector<uint8_t>> rawSetup() {
  return {
      commandFrame(0, 0x19, {kCanHandle, 0, 0, 0, 0, 0}),                   // start protocol
      commandFrame(kCanHandle, 0x1C, {0, 0, kFloodId & 0xFF, kFloodId >> 8, 0, 0}),  // pattern
      commandFrame(kCanHandle, 0x1D, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),      // mask
      commandFrame(kCanHandle, 0x17, {0, 1}),                              // enable: pass
      commandFrame(kCanHandle, 0x29, {}),                                  // execute
  };
}

// Cuts frames out of a byte stream: counts the vehicle messages of handle 5
// and remembers the type of the last other frame (a command's answer).
class FrameCounter {
 public:
  void feed(const uint8_t* p, size_t n) {
    buf_.insert(buf_.end(), p, p + n);
    size_t at = 0;
    while (buf_.size() - at >= 6) {
      if (buf_[at] != 0x01) {
        ++at;
        continue;
      }
      const size_t len = buf_[at + 2] | size_t{buf_[at + 3]} << 8;
      if (buf_.size() - at < len + 6) break;
      if (buf_[at + len + 5] != 0x02) {
        ++at;
        continue;
      }
      if (buf_[at + 4] == 0x05 && buf_[at + 1] == kCanHandle)
        ++frames_;
      else
        lastAnswer_ = buf_[at + 4];
      at += len + 6;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
  }
  uint32_t frames() const { return frames_; }
  int takeAnswer() { return std::exchange(lastAnswer_, -1); }

 private:
  std::vector<uint8_t> buf_;
  uint32_t frames_ = 0;
  int lastAnswer_ = -1;
};

class RawClient {
 public:
  virtual ~RawClient() = default;
  virtual bool send(const std::vector<uint8_t>& frame) = 0;
  // Up to n bytes, waiting up to timeoutMs; 0 when none came.
  virtual size_t receive(uint8_t* buf, size_t n, uint32_t timeoutMs) = 0;
};

class TcpRawClient : public RawClient {
 public:
  explicit TcpRawClient(uint16_t port) {
    auto s = plat::net::TcpStream::connect("127.0.0.1", port, 3000);
    if (!s) Process::die("raw client cannot connect");
    stream_ = std::move(*s);
    stream_.setNoDelay(true);
  }
  bool send(const std::vector<uint8_t>& f) override { return stream_.sendAll(f.data(), f.size()); }
  size_t receive(uint8_t* buf, size_t n, uint32_t timeoutMs) override {
    const long r = stream_.receive(buf, n, timeoutMs);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

 private:
  plat::net::TcpStream stream_;
};

// linkusb.so driven directly: Init, Write, Read after its data event.
class UsbRawClient : public RawClient {
 public:
  UsbRawClient() {
    lib_ = plat::Library::load(std::string(QUARVO_LIB_DIR) + "/linkusb.so");
    auto init = lib_.function<int (*)(uint32_t*, const char*, const char*, uint32_t)>("Init");
    deinit_ = lib_.function<int (*)(uint32_t)>("Deinit");
    write_ = lib_.function<uint32_t (*)(uint32_t, const uint8_t*, uint32_t)>("Write");
    read_ = lib_.function<uint32_t (*)(uint32_t, uint8_t*, uint32_t)>("Read");
    auto getEvent = lib_.function<uint32_t (*)(uint32_t)>("GetEvent");
    if (!init || !deinit_ || !write_ || !read_ || !getEvent || init(&id_, kDeviceKey, nullptr, 0) != 0)
      Process::die("raw client: linkusb Init failed");
    event_.emplace(plat::Event::borrow(getEvent(id_), plat::Reset::Auto));
  }
  ~UsbRawClient() override {
    event_.reset();
    deinit_(id_);
  }
  bool send(const std::vector<uint8_t>& f) override {
    return write_(id_, f.data(), uint32_t(f.size())) == f.size();
  }
  size_t receive(uint8_t* buf, size_t n, uint32_t timeoutMs) override {
    if (const uint32_t got = read_(id_, buf, uint32_t(n))) return got;
    event_->wait(timeoutMs);
    return read_(id_, buf, uint32_t(n));
  }

 private:
  plat::Library lib_;
  int (*deinit_)(uint32_t) = nullptr;
  uint32_t (*write_)(uint32_t, const uint8_t*, uint32_t) = nullptr;
  uint32_t (*read_)(uint32_t, uint8_t*, uint32_t) = nullptr;
  uint32_t id_ = 0;
  std::optional<plat::Event> event_;
};

// ---------------------------------------------------------------------------
// One simulated box with its vehicle for one repetition, and the device key
// that points the library at it.

class Rig {
 public:
  explicit Rig(Path path) : path_(path) {
    process();  // the registry folder is set before the first key is written
    const std::string libDir = QUARVO_LIB_DIR;
    auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine, kDeviceKey);
    device.setString("FunctionLibrary", libDir + "/passthru32.so");
    auto p = device.createSub("Parameter");
    p.setString("BC", "42");
    if (path == Path::Usb) {
      usb_ = std::make_unique<boxsim::UsbBox>((process().dir / "bus").string(),
                                              boxsim::UsbBoxConfig{.productId = 3, .runningVersion = "1.00"});
      can_ = std::make_unique<boxsim::can::CanFirmware>([this] { return usb_->box().config().boardNumber; });
      usb_->box().setEngineFactory([this](const boxsim::ChannelInfo& info, boxsim::BoxOutput& out,
                                          uint8_t* result) { return can_->makeEngine(info, out, result); });
      if (!usb_->plug()) Process::die("the USB box did not plug");
      p.setString("Interface", "USB");
      p.setString("Data Link Layer USB", libDir + "/linkusb.so");
      p.setDword("USB Device", 3);
      p.setString("Firmware", (process().dir / "fw.h86").string());
    } else {
      sim_ = std::make_unique<boxsim::Simulator>();
      port_ = sim_->startTcp("127.0.0.1", 0);
      if (port_ == 0) Process::die("the simulator did not start");
      p.setString("Interface", path == Path::Eth ? "ETH" : "DEFAULT");
      p.setString("Data Link Layer", libDir + "/linknet.so");
      p.setString("IP Address", "127.0.0.1");
      p.setDword("Tk Port", port_);
    }
  }
  ~Rig() {
    if (usb_) {
      usb_->unplug();
      usb_->box().setEngineFactory(nullptr);
    }
  }

  boxsim::can::CanBus& bus() { return sim_ ? *sim_->can().bus("CAN1") : *can_->bus("CAN1"); }
  // Starts the flood. The bus runs without wire time (a 500 kbit/s bus
  // carries only about 4,000 such frames a second) at its own rate, which
  // the channel's controller shares: a controller at another rate would
  // take none of the frames.
  void flood() {
    bus().setTiming(false);
    // TCP holds the box back when the reader lags. The simulated USB pipe
    // holds only a little for a reader that lags (a real box overruns), so
    // the box sends at a fixed pace there, twice the goal, instead of as
    // fast as it can.
    bus().flood(kFloodId, false, kFrames, 8, path_ == Path::Usb ? kUsbPaceFramesPerSecond : 0);
  }
  std::unique_ptr<RawClient> rawClient() {
    if (path_ == Path::Usb) return std::make_unique<UsbRawClient>();
    return std::make_unique<TcpRawClient>(port_);
  }

 private:
  Path path_;
  uint16_t port_ = 0;
  std::unique_ptr<boxsim::Simulator> sim_;
  std::unique_ptr<boxsim::UsbBox> usb_;
  std::unique_ptr<boxsim::can::CanFirmware> can_;
};

// Waits for the flood to end and the last frame to arrive: true once every
// frame came, false when nothing more came for this long after the flood.
constexpr auto kQuietAfterFlood = std::chrono::milliseconds(500);

// ---------------------------------------------------------------------------
// The two readers of one flood.

struct RawResult {
  double fps = 0;
  uint32_t frames = 0;
};

RawResult readRaw(Rig& rig) {
  auto client = rig.rawClient();
  FrameCounter counter;
  std::vector<uint8_t> buf(64 * 1024);
  for (const auto& f : rawSetup()) {
    if (!client->send(f)) Process::die("raw client: send failed");
    const auto end = Clock::now() + std::chrono::seconds(3);
    int answer = -1;
    while (answer != f[4] && Clock::now() < end) {
      counter.feed(buf.data(), client->receive(buf.data(), buf.size(), 50));
      answer = counter.takeAnswer();
    }
    if (answer != f[4]) Process::die("raw client: no answer to command " + std::to_string(f[4]));
  }
  const auto start = Clock::now();
  auto last = start;
  rig.flood();
  while (counter.frames() < kFrames) {
    const size_t n = client->receive(buf.data(), buf.size(), 50);
    if (n > 0) {
      counter.feed(buf.data(), n);
      last = Clock::now();
    } else if (rig.bus().floodDone() && Clock::now() - last > kQuietAfterFlood) {
      break;
    }
  }
  return {counter.frames() / seconds(last - start), counter.frames()};
}

struct LibResult {
  double fps = 0;
  uint32_t lost = 0;
  uint32_t outOfOrder = 0;
  double libCpuUs = 0;
  double callerCpuUs = 0;
  double floodFps = 0;  // how fast the box sent (an upper bound: seen between reads)
};

LibResult readThroughLibrary(Rig& rig, benchmark::State& state) {
  Process& p = process();
  uint32_t device = 0, channel = 0;
  if (p.open(nullptr, &device) != STATUS_NOERROR) {
    benchgoal::skip(state, "PassThruOpen: " + p.lastError());
    return {};
  }
  LibResult result;
  if (p.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
    benchgoal::skip(state, "PassThruConnect: " + p.lastError());
    p.close(device);
    return {};
  }
  PASSTHRU_MSG mask{}, pattern{};
  mask.ProtocolID = pattern.ProtocolID = CAN;
  mask.DataSize = pattern.DataSize = 4;
  mask.Data[0] = mask.Data[1] = mask.Data[2] = mask.Data[3] = 0xFF;
  pattern.Data[2] = kFloodId >> 8;
  pattern.Data[3] = kFloodId & 0xFF;
  uint32_t filter = 0;
  if (p.startMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter) != STATUS_NOERROR) {
    benchgoal::skip(state, "PassThruStartMsgFilter: " + p.lastError());
    p.close(device);
    return {};
  }

  std::vector<PASSTHRU_MSG> batch(kBatch);
  std::vector<uint8_t> seen(kFrames, 0);
  uint32_t got = 0, expect = 0;
  const auto libBefore = benchcpu::threadsNamed("qv-");
  const uint64_t callerBefore = threadCpuNs();
  const auto start = Clock::now();
  auto last = start;
  rig.flood();
  double floodSeconds = 0;
  while (got < kFrames) {
    if (floodSeconds == 0 && rig.bus().floodDone()) floodSeconds = seconds(Clock::now() - start);
    uint32_t n = kBatch;
    p.readMsgs(channel, batch.data(), &n, 100);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* d = batch[i].Data + 4;
      const uint32_t counter = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
      if (counter != expect) ++result.outOfOrder;
      expect = counter + 1;
      if (counter < kFrames && seen[counter]++ == 0) ++got;
    }
    if (n > 0) {
      last = Clock::now();
    } else if (rig.bus().floodDone() && Clock::now() - last > kQuietAfterFlood) {
      break;
    }
  }
  const double frames = got > 0 ? double(got) : 1.0;
  result.callerCpuUs = double(threadCpuNs() - callerBefore) / 1000.0 / frames;
  result.libCpuUs = double(benchcpu::spentSince(libBefore, "qv-")) / 1000.0 / frames;
  result.fps = got / seconds(last - start);
  result.floodFps = floodSeconds > 0 ? kFrames / floodSeconds : 0;
  result.lost = kFrames - got;
  p.close(device);
  return result;
}

void BM_Receive(benchmark::State& state, Path path) {
  for (auto _ : state) {
    Rig rig(path);
    // Alternating floods, the best of each reader: a moment in which the
    // machine schedules neither reader nor the box's sender then decides
    // no ratio. Every frame lost in any flood counts.
    double rawFps = 0, libFps = 0, libCpuUs = 0, callerCpuUs = 0, floodFps = 0;
    uint32_t rawLost = 0, lost = 0, outOfOrder = 0;
    for (int flood = 0; flood < kFloodsPerRepetition; ++flood) {
      const RawResult raw = readRaw(rig);
      const LibResult lib = readThroughLibrary(rig, state);
      rawFps = std::max(rawFps, raw.fps);
      rawLost += kFrames - raw.frames;
      libFps = std::max(libFps, lib.fps);
      lost += lib.lost;
      outOfOrder += lib.outOfOrder;
      libCpuUs += lib.libCpuUs / kFloodsPerRepetition;
      callerCpuUs += lib.callerCpuUs / kFloodsPerRepetition;
      floodFps = std::max(floodFps, lib.floodFps);
    }
    state.SetIterationTime(kFrames / (libFps > 0 ? libFps : 1));
    state.counters["raw_fps"] = rawFps;
    state.counters["raw_lost"] = rawLost;
    state.counters["lib_fps"] = libFps;
    state.counters["lib_to_raw"] = rawFps > 0 ? libFps / rawFps : 0;
    state.counters["lost"] = lost;
    state.counters["out_of_order"] = outOfOrder;
    state.counters["lib_cpu_us"] = libCpuUs;
    state.counters["caller_cpu_us"] = callerCpuUs;
    state.counters["flood_fps"] = floodFps;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Receive, DEFAULT, Path::Default)
    ->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Receive, ETH, Path::Eth)
    ->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Receive, USB, Path::Usb)
    ->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return benchgoal::runJudged(argc, argv, kGoals); }
