// Channel figures through passthru32.so, linknet.so and the in-process box
// simulator (see SimSession.h):
//  * BM_CanReceiveThroughput: frames per second that PassThruReadMsgs
//    delivers (64 per call) while the bus floods one identifier with its
//    timing off;
//  * BM_CanWriteLatency: one CAN message written with time-out 0, call to
//    return, over the timed 500 kbit/s bus; median and 99th percentile;
//  * BM_Iso15765Receive / BM_Iso15765Send: one 4095-byte ISO 15765 transfer
//    at 500 kbit/s (BS 0, STmin 0) against the wire time of its frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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
      state.SkipWithError(("PassThruConnect: " + api_.lastError()).c_str());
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
// Receive throughput

constexpr uint32_t kFloodId = 0x123;
constexpr uint32_t kBatch = 64;
// A whole number of batches, so no read waits out its time-out for a short
// last batch.
constexpr uint32_t kFloodFrames = 800 * kBatch;

void BM_CanReceiveThroughput(benchmark::State& state) {
  Channel ch(state, CAN);
  if (!ch) return;
  if (!ch.passFilter(kFloodId)) return state.SkipWithError("pass filter refused");
  auto& bus = session().can1();
  bus.setTiming(false);
  const auto& api = session().api();
  std::vector<PASSTHRU_MSG> batch(kBatch);
  uint64_t delivered = 0, lost = 0, outOfOrder = 0, overflows = 0;
  double floodSeconds = 0;

  for (auto _ : state) {
    const auto start = Clock::now();
    bool floodTimed = false;
    bus.flood(kFloodId, false, kFloodFrames, 8);
    uint32_t got = 0, expect = 0;
    while (got < kFloodFrames) {
      uint32_t n = kBatch;
      if (api.ReadMsgs(ch.id(), batch.data(), &n, 100) == int32_t(ERR_BUFFER_OVERFLOW)) ++overflows;
      if (!floodTimed && bus.floodDone()) {
        floodTimed = true;
        floodSeconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = batch[i].Data + 4;
        const uint32_t counter = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
        if (counter != expect) ++outOfOrder;
        expect = counter + 1;
      }
      got += n;
      // Frames lost on the way never come: stop once the flood is over and
      // nothing more arrives within the read's time-out.
      if (n == 0 && bus.floodDone()) break;
    }
    delivered += got;
    lost += kFloodFrames - std::min(got, kFloodFrames);
  }
  bus.setTiming(true);
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost));
  state.counters["gaps"] = benchmark::Counter(static_cast<double>(outOfOrder));
  state.counters["overflows"] = benchmark::Counter(static_cast<double>(overflows));
  // How fast the simulated box put the frames out (an upper bound: the
  // flood's end is only noticed between reads).
  state.counters["flood_per_s"] =
      floodSeconds > 0 ? double(kFloodFrames) * double(state.iterations()) / floodSeconds : 0;
}
BENCHMARK(BM_CanReceiveThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    if (rc != STATUS_NOERROR) return state.SkipWithError(("PassThruWriteMsgs: " + session().api().lastError()).c_str());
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
BENCHMARK(BM_CanWriteLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// ---------------------------------------------------------------------------
// ISO 15765: 4095 bytes each way

constexpr uint32_t kTester = 0x7E0, kEngine = 0x7E8;
constexpr uint32_t kTransferBytes = 4095;

// Wire time of one unpadded segmented transfer of n bytes at the bus's rate:
// the first frame (6 data bytes) and the consecutive frames (7 each).
double transferBusSeconds(uint32_t n, uint32_t bitRate, uint32_t* frames) {
  using boxsim::can::CanFrame;
  const uint8_t full[8] = {};
  uint64_t bits = boxsim::can::frameBits(CanFrame::make(kEngine, false, full));
  *frames = 1;
  for (uint32_t left = n - 6; left > 0;) {
    const uint32_t take = std::min<uint32_t>(left, 7);
    bits += boxsim::can::frameBits(CanFrame::make(kEngine, false, std::span(full, 1 + take)));
    left -= take;
    ++*frames;
  }
  return double(bits) / double(bitRate);
}

// Watches the simulated bus: when the frames of one identifier ended on the
// wire, to tell the bus's own pace from the time spent around it.
class WireWatch : public boxsim::can::CanNode {
 public:
  explicit WireWatch(uint32_t id) : id_(id) { session().can1().attach(this); }
  ~WireWatch() override { session().can1().detach(this); }
  void onCanFrame(const boxsim::can::CanFrame& frame) override {
    if (frame.id != id_) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (first_ == Clock::time_point{}) first_ = Clock::now();
    last_ = Clock::now();
  }
  // Seconds from the end of the first frame to the end of the last since
  // the previous call.
  double takeSpan() {
    std::lock_guard<std::mutex> lock(mu_);
    const double span = std::chrono::duration<double>(last_ - first_).count();
    first_ = last_ = {};
    return span;
  }

 private:
  uint32_t id_;
  std::mutex mu_;
  Clock::time_point first_{}, last_{};
};

// wall: call to result; wire: first to last data frame as the simulated bus
// ran them (plus the first frame's own bits).
void reportTransfer(benchmark::State& state, double wallSeconds, double wireSeconds) {
  uint32_t frames = 0;
  const uint32_t rate = session().can1().bitRate();
  const double bus = transferBusSeconds(kTransferBytes, rate, &frames);
  const double n = state.iterations() ? double(state.iterations()) : 1;
  const double wall = wallSeconds / n;
  const uint8_t full[8] = {};
  const double wire = wireSeconds / n + boxsim::can::frameBits(boxsim::can::CanFrame::make(kEngine, false, full)) / double(rate);
  state.counters["frames"] = frames;
  state.counters["bus_ms"] = bus * 1e3;
  state.counters["wire_ms"] = wire * 1e3;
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
  WireWatch watch(kEngine);
  double wall = 0, wire = 0;
  for (auto _ : state) {
    PASSTHRU_MSG request = message(ISO15765, kTester, {0x22, 0xF1, 0xA0});
    const auto start = Clock::now();
    if (ch.write(request, 0) != STATUS_NOERROR) return state.SkipWithError("request not sent");
    if (!awaitMessage(ch, kEngine, 4 + kTransferBytes, 2000)) return state.SkipWithError("no 4095-byte answer");
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    wall += took.count();
    wire += watch.takeSpan();
  }
  reportTransfer(state, wall, wire);
}
BENCHMARK(BM_Iso15765Receive)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 4095 bytes to the engine unit (a WriteDataByIdentifier it refuses after
// taking every frame); the write waits until the last frame is on the wire.
void BM_Iso15765Send(benchmark::State& state) {
  Channel ch(state, ISO15765);
  if (!ch) return;
  if (!ch.flowControlFilter(kEngine, kTester)) return state.SkipWithError("flow-control filter refused");
  PASSTHRU_MSG request = message(ISO15765, kTester, {0x2E, 0xF1, 0xA0});
  request.DataSize = 4 + kTransferBytes;
  WireWatch watch(kTester);
  double wall = 0, wire = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (ch.write(request, 2000) != STATUS_NOERROR) {
      return state.SkipWithError(("PassThruWriteMsgs: " + session().api().lastError()).c_str());
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    wall += took.count();
    wire += watch.takeSpan();
    // The unit's negative answer and the TX_DONE indication are not measured.
    awaitMessage(ch, kEngine, 4 + 3, 500);
    ch.clearRx();
  }
  reportTransfer(state, wall, wire);
}
BENCHMARK(BM_Iso15765Send)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
