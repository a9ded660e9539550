// BM_Flash256KiB: a flashing application's download through passthru32.so,
// linknet.so and the in-process box simulator (see SimSession.h) to the
// programming unit "flasher" of sim/scenarios/every-bus.scn: programming
// session, RequestDownload of 256 KiB, TransferData in the 4093-byte blocks
// the unit announces (its flow control: block size 32, STmin 0), then
// RequestTransferExit, over ISO 15765 at 500 kbit/s with padded frames.
//
// Reported: wall_ms (RequestDownload sent to RequestTransferExit answered),
// bus_ms (the exact wire time of every frame of that exchange: the
// tester's first and consecutive frames, the unit's flow control and
// answers) and over_bus_pct. Goal: within 10 % of the bus time; the
// program exits with 1 when a run misses it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/SimSession.h"
#include "can/can_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTester = 0x7E3, kUnit = 0x7EB;
constexpr uint32_t kImageBytes = 256 * 1024;
constexpr uint32_t kRate = 500000;
constexpr size_t kUnitBlockSize = 32;  // the flasher's BS
constexpr double kGoal = 1.10;         // wall time at most 10 % over the bus time
bool goalMissed = false;

testenv::SimSession& session() {
  static testenv::SimSession s("bench_flash");
  return s;
}

PASSTHRU_MSG message(uint32_t canId, const Bytes& data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = ISO15765;
  m.TxFlags = ISO15765_FRAME_PAD;
  m.Data[0] = uint8_t(canId >> 24);
  m.Data[1] = uint8_t(canId >> 16);
  m.Data[2] = uint8_t(canId >> 8);
  m.Data[3] = uint8_t(canId);
  std::copy(data.begin(), data.end(), m.Data + 4);
  m.DataSize = 4 + static_cast<uint32_t>(data.size());
  return m;
}

// ---- the exact bus time -------------------------------------------------

double frameSeconds(uint32_t id, Bytes bytes, uint8_t pad) {
  bytes.resize(8, pad);
  return boxsim::can::frameBits(boxsim::can::CanFrame::make(id, false, bytes)) / double(kRate);
}

// One ISO 15765 message of the tester (padding byte 00) and the unit's flow
// control (padded with AA), frame by frame as they go on the wire.
double messageSeconds(const Bytes& payload) {
  if (payload.size() <= 7) {
    Bytes sf{static_cast<uint8_t>(payload.size())};
    sf.insert(sf.end(), payload.begin(), payload.end());
    return frameSeconds(kTester, sf, 0x00);
  }
  const Bytes fc{0x30, kUnitBlockSize, 0x00};
  double t = 0;
  Bytes ff{static_cast<uint8_t>(0x10 | payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  ff.insert(ff.end(), payload.begin(), payload.begin() + 6);
  t += frameSeconds(kTester, ff, 0x00) + frameSeconds(kUnit, fc, 0xAA);
  uint8_t sn = 1;
  size_t inBlock = 0;
  for (size_t at = 6; at < payload.size(); at += 7) {
    Bytes cf{static_cast<uint8_t>(0x20 | sn)};
    cf.insert(cf.end(), payload.begin() + static_cast<long>(at),
              payload.begin() + static_cast<long>(std::min(payload.size(), at + 7)));
    t += frameSeconds(kTester, cf, 0x00);
    sn = (sn + 1) & 0x0F;
    if (++inBlock == kUnitBlockSize && at + 7 < payload.size()) {
      t += frameSeconds(kUnit, fc, 0xAA);
      inBlock = 0;
    }
  }
  return t;
}

double answerSeconds(const Bytes& answer) {
  Bytes sf{static_cast<uint8_t>(answer.size())};
  sf.insert(sf.end(), answer.begin(), answer.end());
  return frameSeconds(kUnit, sf, 0xAA);
}

// ---- the application ------------------------------------------------------

class Flasher {
 public:
  explicit Flasher(benchmark::State& state) : api_(session().api()) {
    std::string error;
    if (!session().sim().loadScenarioFile(std::string(QUARVO_SCENARIO_DIR) + "/every-bus.scn", &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (api_.Connect(session().device(), ISO15765, 0, kRate, &ch_) != STATUS_NOERROR) {
      state.SkipWithError(("PassThruConnect: " + api_.lastError()).c_str());
      ch_ = 0;
      return;
    }
    PASSTHRU_MSG mask = message(0xFFFFFFFF, {}), pattern = message(kUnit, {}), flow = message(kTester, {});
    uint32_t filter = 0;
    if (api_.StartMsgFilter(ch_, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter) != STATUS_NOERROR)
      state.SkipWithError("flow-control filter refused");
  }
  ~Flasher() {
    if (ch_ != 0) api_.Disconnect(ch_);
  }
  Flasher(const Flasher&) = delete;
  Flasher& operator=(const Flasher&) = delete;

  // Sends a request and waits for the answer that starts with prefix.
  bool exchange(const Bytes& request, const Bytes& prefix, Bytes* answer = nullptr) {
    PASSTHRU_MSG m = message(kTester, request);
    uint32_t n = 1;
    if (api_.WriteMsgs(ch_, &m, &n, 5000) != STATUS_NOERROR) return false;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      PASSTHRU_MSG r{};
      n = 1;
      api_.ReadMsgs(ch_, &r, &n, 100);
      if (n != 1 || (r.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE | TX_INDICATION)) != 0) continue;
      if (r.DataSize < 4 + prefix.size() || !std::equal(prefix.begin(), prefix.end(), r.Data + 4)) continue;
      if (answer) answer->assign(r.Data + 4, r.Data + r.DataSize);
      return true;
    }
    return false;
  }

  explicit operator bool() const { return ch_ != 0; }

 private:
  testenv::J2534Client& api_;
  uint32_t ch_ = 0;
};

void BM_Flash256KiB(benchmark::State& state) {
  Flasher flasher(state);
  if (!flasher) return;
  Bytes image(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  double wall = 0, bus = 0;
  for (auto _ : state) {
    if (!flasher.exchange({0x10, 0x02}, {0x50, 0x02})) return state.SkipWithError("no programming session");
    const Bytes download{0x34, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
    const auto start = Clock::now();
    Bytes accepted;
    if (!flasher.exchange(download, {0x74, 0x20}, &accepted)) return state.SkipWithError("download refused");
    bus += messageSeconds(download) + answerSeconds(accepted);
    const size_t block = (size_t{accepted[2]} << 8 | accepted[3]) - 2;
    uint8_t counter = 1;
    for (size_t at = 0; at < image.size(); at += block, ++counter) {
      Bytes transfer{0x36, counter};
      transfer.insert(transfer.end(), image.begin() + static_cast<long>(at),
                      image.begin() + static_cast<long>(std::min(image.size(), at + block)));
      if (!flasher.exchange(transfer, {0x76, counter})) return state.SkipWithError("block refused");
      bus += messageSeconds(transfer) + answerSeconds({0x76, counter});
    }
    if (!flasher.exchange({0x37}, {0x77})) return state.SkipWithError("transfer exit refused");
    bus += messageSeconds({0x37}) + answerSeconds({0x77});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  const double n = state.iterations() ? double(state.iterations()) : 1;
  state.counters["wall_ms"] = wall / n * 1e3;
  state.counters["bus_ms"] = bus / n * 1e3;
  state.counters["over_bus_pct"] = (wall / bus - 1.0) * 100.0;
  state.counters["kbyte_per_s"] = kImageBytes / 1024.0 / (wall / n);
  if (wall > kGoal * bus) {
    goalMissed = true;
    std::fprintf(stderr, "bench_flash: goal missed: %.0f ms for %.0f ms of bus time (+%.1f %%, at most +10 %%)\n",
                 wall / n * 1e3, bus / n * 1e3, (wall / bus - 1.0) * 100.0);
  }
}
BENCHMARK(BM_Flash256KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return goalMissed ? 1 : 0;
}
