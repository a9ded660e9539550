// Channel figures through passthru32.so, linknet.so and the in-process box
// simulator (see tests/support/SimSession.h); CAN receive throughput is
// bench_receive's.
//  * BM_CanWriteLatency: one CAN message written with time-out 0, call to
//    return, over the timed 500 kbit/s bus. Goals: median under 100 us,
//    99th percentile under 1 ms.
//  * BM_Iso15765Receive / BM_Iso15765Send: one 4095-byte ISO 15765 transfer
//    at 500 kbit/s (BS 0, STmin 0). Goal: within 5 % of the exact bus time
//    of the exchange (every frame of it as the simulated bus counts its
//    bits, stuff bits included).
// Each benchmark runs 5 repetitions and is judged on their median; the
// program exits with 1 and a "GOAL MISSED" line when a goal is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../common/Goals.h"
#include "support/SimSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using testenv::SimSession;

SimSession& session() {
  static SimSession s;
  return s;
}

PASSTHRU_MSG message(uint32_t protocol, uint32_t canId, std::initializer_list<uint8_t> data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = protocol;
  m.Data[0] = uint8_t(canId >> 24);
  m.Data[1] = uint8_t(canId >> 16);
  m.Data[2] = uint8_t(canId >> 8);
  m.Data[3] = uint8_t(canId);
  std::copy(data.begin(), data.end(), m.Data + 4);
  m.DataSize = 4 + static_cast<uint32_t>(data.size());
  return m;
}

uint32_t canIdOf(const PASSTHRU_MSG& m) {
  return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

// A channel connected for one benchmark run and disconnected after it.
class Channel {
 public:
  Channel(benchmark::State& state, uint32_t protocol) : api_(session().api()) {
    if (api_.Connect(session().device(), protocol, 0, 500000, &id_) != STATUS_NOERROR) {
      benchgoal::skip(state, "PassThruConnect: " + api_.lastError());
      id_ = 0;
    }
  }
  ~Channel() {
    if (id_ != 0) api_.Disconnect(id_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  explicit operator bool() const { return id_ != 0; }
  uint32_t id() const { return id_; }

  bool passFilter(uint32_t canId) {
    PASSTHRU_MSG mask = message(CAN, 0xFFFFFFFF, {}), pattern = message(CAN, canId, {});
    uint32_t filter = 0;
    return api_.StartMsgFilter(id_, PASS_FILTER, &mask, &pattern, nullptr, &filter) == STATUS_NOERROR;
  }
  bool flowControlFilter(uint32_t rxId, uint32_t txId) {
    PASSTHRU_MSG mask = message(ISO15765, 0xFFFFFFFF, {}), pattern = message(ISO15765, rxId, {}),
                 flow = message(ISO15765, txId, {});
    uint32_t filter = 0;
    return api_.StartMsgFilter(id_, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter) ==
           STATUS_NOERROR;
  }
  int32_t write(PASSTHRU_MSG& m, uint32_t timeoutMs) {
    uint32_t n = 1;
    return api_.WriteMsgs(id_, &m, &n, timeoutMs);
  }
  void clearRx() { api_.Ioctl(id_, CLEAR_RX_BUFFER, nullptr, nullptr); }

 private:
  testenv::J2534Client& api_;
  uint32_t id_ = 0;
};

// ---------------------------------------------------------------------------
// Write latency

void BM_CanWriteLatency(benchmark::State& state) {
  Channel ch(state, CAN);
  if (!ch) return;
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    PASSTHRU_MSG m = message(CAN, 0x456, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto start = Clock::now();
    const int32_t rc = ch.write(m, 0);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (rc != STATUS_NOERROR) return benchgoal::skip(state, "PassThruWriteMsgs: " + session().api().lastError());
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e6);
    // Let the frame leave the wire (260 us at 500 kbit/s), so the box's
    // transmit buffer never fills and every call measures the same path.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * double(samples.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_CanWriteLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

// ---------------------------------------------------------------------------
// ISO 15765: 4095 bytes each way

constexpr uint32_t kTester = 0x7E0, kEngine = 0x7E8;
constexpr uint32_t kTransferBytes = 4095;

// Watches the simulated bus: the bits of every frame of the exchange (both
// identifiers: data frames, flow control, the request), as the bus counts
// them, stuff bits included.
class WireWatch : public boxsim::can::CanNode {
 public:
  WireWatch(uint32_t a, uint32_t b) : a_(a), b_(b) { session().can1().attach(this); }
  ~WireWatch() override { session().can1().detach(this); }
  void onCanFrame(const boxsim::can::CanFrame& frame) override {
    if (frame.id != a_ && frame.id != b_) return;
    std::lock_guard<std::mutex> lock(mu_);
    bits_ += boxsim::can::frameBits(frame);
    ++frames_;
  }
  // Bits and frames since the previous call.
  std::pair<uint64_t, uint32_t> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return {std::exchange(bits_, 0), std::exchange(frames_, 0)};
  }

 private:
  uint32_t a_, b_;
  std::mutex mu_;
  uint64_t bits_ = 0;
  uint32_t frames_ = 0;
};

// wall: call to result; bus: the exact wire time of the exchange's frames.
void reportTransfer(benchmark::State& state, double wallSeconds, uint64_t bits, uint32_t frames) {
  const double n = state.iterations() ? double(state.iterations()) : 1;
  const double wall = wallSeconds / n;
  const double bus = double(bits) / n / double(session().can1().bitRate());
  state.counters["frames"] = frames / n;
  state.counters["bus_ms"] = bus * 1e3;
  state.counters["wall_ms"] = wall * 1e3;
  state.counters["over_bus_pct"] = (wall / bus - 1.0) * 100.0;
}

// Reads until a received message (no echo, no first-frame indication) of
// `from` with at least `size` data bytes arrives; false after timeoutMs.
bool awaitMessage(const Channel& ch, uint32_t from, uint32_t size, uint32_t timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  PASSTHRU_MSG m{};
  while (Clock::now() < end) {
    uint32_t n = 1;
    session().api().ReadMsgs(ch.id(), &m, &n, 50);
    if (n == 1 && (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0 && canIdOf(m) == from &&
        m.DataSize >= size) {
      return true;
    }
  }
  return false;
}

// The engine unit answers ReadDataByIdentifier F1A0 with 4095 bytes.
void BM_Iso15765Receive(benchmark::State& state) {
  Channel ch(state, ISO15765);
  if (!ch) return;
  if (!ch.flowControlFilter(kEngine, kTester)) return state.SkipWithError("flow-control filter refused");
  WireWatch watch(kTester, kEngine);
  double wall = 0;
  uint64_t bits = 0;
  uint32_t frames = 0;
  for (auto _ : state) {
    watch.take();
    PASSTHRU_MSG request = message(ISO15765, kTester, {0x22, 0xF1, 0xA0});
    const auto start = Clock::now();
    if (ch.write(request, 0) != STATUS_NOERROR) return state.SkipWithError("request not sent");
    if (!awaitMessage(ch, kEngine, 4 + kTransferBytes, 2000)) return state.SkipWithError("no 4095-byte answer");
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    wall += took.count();
    const auto [b, f] = watch.take();
    bits += b;
    frames += f;
  }
  reportTransfer(state, wall, bits, frames);
}
BENCHMARK(BM_Iso15765Receive)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

// 4095 bytes to the engine unit (a WriteDataByIdentifier it refuses after
// taking every frame); the write waits until the last frame is on the wire.
void BM_Iso15765Send(benchmark::State& state) {
  Channel ch(state, ISO15765);
  if (!ch) return;
  if (!ch.flowControlFilter(kEngine, kTester)) return state.SkipWithError("flow-control filter refused");
  PASSTHRU_MSG request = message(ISO15765, kTester, {0x2E, 0xF1, 0xA0});
  request.DataSize = 4 + kTransferBytes;
  WireWatch watch(kTester, kEngine);
  double wall = 0;
  uint64_t bits = 0;
  uint32_t frames = 0;
  for (auto _ : state) {
    watch.take();
    const auto start = Clock::now();
    if (ch.write(request, 2000) != STATUS_NOERROR) {
      return benchgoal::skip(state, "PassThruWriteMsgs: " + session().api().lastError());
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    wall += took.count();
    const auto [b, f] = watch.take();  // the transfer only: the write returned
    bits += b;
    frames += f;
    // The unit's negative answer and the TX_DONE indication are not measured.
    awaitMessage(ch, kEngine, 4 + 3, 500);
    ch.clearRx();
  }
  reportTransfer(state, wall, bits, frames);
}
BENCHMARK(BM_Iso15765Send)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

const benchgoal::Goal kGoals[] = {
    {"BM_CanWriteLatency", "median_us", benchgoal::Kind::AtMost, 100, "median under 100 us"},
    {"BM_CanWriteLatency", "p99_us", benchgoal::Kind::AtMost, 1000, "99th percentile under 1 ms"},
    {"BM_Iso15765Receive", "over_bus_pct", benchgoal::Kind::AtMost, 5, "within 5 % of the bus time"},
    {"BM_Iso15765Send", "over_bus_pct", benchgoal::Kind::AtMost, 5, "within 5 % of the bus time"},
};

}  // namespace

int main(int argc, char** argv) { return benchgoal::runJudged(argc, argv, kGoals); }
