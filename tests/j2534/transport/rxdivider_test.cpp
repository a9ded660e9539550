// The receive thread: start and stop handshake, routing by handle with the
// replacement handles, and a thread that must be abandoned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "transport/CommandFrame.h"
#include "FrameBytes.h"
#include "transport/RxDivider.h"

using namespace transport_test;

namespace {

constexpr auto kDeliveryWait = std::chrono::seconds(5);

// How a link tells the receive thread about input: a data event (USB,
// serial), nothing (polled), or an input handle, a level that is set while
// input waits or the link has ended (a network socket).
enum class Signal { Event, None, Level };

class FakeRxLink : public IRxLink {
 public:
  FakeRxLink(bool block, Signal signal) : block_(block), signal_(signal) {}
  void push(const Bytes& b) {
    std::lock_guard<std::mutex> g(m_);
    pending_.insert(pending_.end(), b.begin(), b.end());
    event_.set();
    level_.set();
  }
  // The peer is gone: what was pushed is still read, then the link is lost;
  // its level stays set, as a closed socket stays readable.
  void end() {
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
    event_.set();
    level_.set();
  }
  // Sets the level with no input behind it (a handle that misleads).
  void jamLevel() { level_.set(); }
  uint32_t read(uint8_t* dst, uint32_t n) override {
    ++reads_;
    std::lock_guard<std::mutex> g(m_);
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(pending_.size()));
    if (take > 0) std::memcpy(dst, pending_.data(), take);  // data() of an empty vector may be null
    pending_.erase(pending_.begin(), pending_.begin() + take);
    if (pending_.empty() && !ended_ && take > 0) level_.reset();
    return take;
  }
  uint32_t event() override { return signal_ == Signal::Event ? event_.handle() : 0; }
  uint32_t inputHandle() override { return signal_ == Signal::Level ? level_.handle() : 0; }
  bool blockMode() const override { return block_; }
  bool lost() override {
    std::lock_guard<std::mutex> g(m_);
    return ended_ && pending_.empty();
  }
  int reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
  bool block_;
  Signal signal_;
  std::mutex m_;
  Bytes pending_;
  bool ended_ = false;
  plat::Event event_{plat::Reset::Auto};
  plat::Event level_{plat::Reset::Manual};
};

struct Delivery {
  uint8_t channel;  // 0 for the device
  uint8_t type;
  uint32_t protocolId;
  uint32_t txFlags;
  uint32_t second;
  Bytes data;
};

class RecordingRouter : public IRxRouter {
 public:
  explicit RecordingRouter(std::set<uint8_t> channels) : channels_(std::move(channels)) {}

  void deviceAnswer(const PASSTHRU_MSG& rec) override {
    beforeDelivery();
    add({0, static_cast<uint8_t>(rec.TxFlags), rec.ProtocolID, rec.TxFlags, 0,
         Bytes(rec.Data, rec.Data + rec.DataSize)});
  }
  bool channelRecord(uint8_t handle, uint8_t type, const PASSTHRU_MSG& rec,
                     uint32_t second) override {
    {
      std::lock_guard<std::mutex> g(m_);
      lookups_.push_back(handle);
    }
    if (!channels_.count(handle)) return false;
    beforeDelivery();
    add({handle, type, rec.ProtocolID, rec.TxFlags, second, Bytes(rec.Data, rec.Data + rec.DataSize)});
    return true;
  }

  void linkLost() override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++losses_;
    }
    cv_.notify_all();
  }
  bool waitForLoss() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kDeliveryWait, [&] { return losses_ > 0; });
  }
  int losses() {
    std::lock_guard<std::mutex> g(m_);
    return losses_;
  }

  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kDeliveryWait, [&] { return deliveries_.size() >= n; });
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> g(m_);
    return deliveries_;
  }
  std::vector<uint8_t> lookups() {
    std::lock_guard<std::mutex> g(m_);
    return lookups_;
  }

  // Makes the next delivery block until release() (a router stuck on a lock).
  void holdNext() { hold_ = true; }
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kDeliveryWait, [&] { return held_; });
  }

 private:
  void beforeDelivery() {
    std::unique_lock<std::mutex> g(m_);
    if (!hold_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return !hold_; });
  }
  void add(Delivery d) {
    {
      std::lock_guard<std::mutex> g(m_);
      deliveries_.push_back(std::move(d));
    }
    cv_.notify_all();
  }

  std::set<uint8_t> channels_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  std::vector<uint8_t> lookups_;
  bool hold_ = false;
  bool held_ = false;
  int losses_ = 0;
};

struct LinkKind {
  const char* name;
  bool block;
  Signal signal;
};

class RxDividerTest : public testing::TestWithParam<LinkKind> {
 protected:
  std::shared_ptr<FakeRxLink> link =
      std::make_shared<FakeRxLink>(GetParam().block, GetParam().signal);
  plat::Event initiated{plat::Reset::Manual};
};

}  // namespace

TEST_P(RxDividerTest, StartSignalsInitiatedAndStopEndsTheThread) {
  RecordingRouter router({});
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));
  EXPECT_TRUE(divider.running());
  EXPECT_TRUE(divider.stop(1000));
  EXPECT_FALSE(divider.running());
  EXPECT_TRUE(divider.stop(1000)) << "a second stop has nothing to do";
}

TEST_P(RxDividerTest, RoutesByHandleTryingTheReplacementHandleOnce) {
  RecordingRouter router({6, 7, 12, 28});
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));

  link->push(concat({
      frameOf(0, CMD_SOFT_RESET, {1}),
      frameOf(7, CMD_SET_CONFIG, {1}),
      frameOf(5, CMD_RECEIVE, vehiclePayload(true, 0x01, true, 2, true, 3, {0xAA})),
      frameOf(11, CMD_CLEAR_RX_BUFFER, {1}),
      frameOf(31, CMD_CLEAR_TX_BUFFER, {1}),
      frameOf(9, CMD_TRANSMIT, {1}),  // nobody: dropped
      frameOf(6, CMD_GET_CONFIG, {2}),
  }));
  ASSERT_TRUE(router.waitFor(6));
  EXPECT_TRUE(divider.stop(1000));

  const auto d = router.deliveries();
  ASSERT_EQ(d.size(), 6u);
  struct Expect {
    uint8_t channel;
    uint32_t protocolId;
    uint8_t type;
  };
  const Expect expected[] = {
      {0, 0, CMD_SOFT_RESET},        {7, 7, CMD_SET_CONFIG},       {6, 5, CMD_RECEIVE},
      {12, 11, CMD_CLEAR_RX_BUFFER}, {28, 31, CMD_CLEAR_TX_BUFFER}, {6, 6, CMD_GET_CONFIG},
  };
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d[i].channel, expected[i].channel);
    EXPECT_EQ(d[i].protocolId, expected[i].protocolId);
    EXPECT_EQ(d[i].type, expected[i].type);
  }
  // The vehicle message keeps its status byte and second timestamp.
  EXPECT_EQ(d[2].txFlags, 0x01u);
  EXPECT_EQ(d[2].second, 300u);
  EXPECT_EQ(d[2].data, (Bytes{0xAA}));
  // Handle 9 has no replacement: looked up once, then dropped.
  EXPECT_EQ(router.lookups(), (std::vector<uint8_t>{7, 5, 6, 11, 12, 31, 28, 9, 6}));
}

TEST_P(RxDividerTest, FramesTrickleInAcrossManyReads) {
  RecordingRouter router({3});
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));
  const Bytes f = frameOf(3, CMD_RECEIVE, vehiclePayload(true, 0, true, 1, true, 1, {1, 2, 3}));
  const Bytes stream = concat({f, f, f});
  for (size_t i = 0; i < stream.size(); i += 4) {
    link->push(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(router.waitFor(3));
  for (const Delivery& d : router.deliveries()) EXPECT_EQ(d.data, (Bytes{1, 2, 3}));
}

// A burst already in the link is parsed in one go: a few block reads, not a
// link read (with its locks) per field or per frame.
TEST_P(RxDividerTest, ABurstCostsAFewLinkReadsNotOnePerFrame) {
  constexpr size_t kFrames = 500;
  RecordingRouter router({3});
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));
  Bytes burst;
  for (size_t i = 0; i < kFrames; ++i) {
    const Bytes f = frameOf(3, CMD_RECEIVE,
                            vehiclePayload(true, 0, true, 1, true, 1, {0, 0, 1, 0x23, uint8_t(i), uint8_t(i >> 8)}));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  const int before = link->reads();
  link->push(burst);
  ASSERT_TRUE(router.waitFor(kFrames));
  EXPECT_LT(link->reads() - before, 50) << "link reads for " << kFrames << " frames";
  const auto d = router.deliveries();
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(d[i].data[4] | d[i].data[5] << 8, int(i & 0xFFFF));
}

// A long stream arriving in chunks of every size, some cutting frames in
// two: every frame comes out once, in order.
TEST_P(RxDividerTest, ALongStreamInRandomChunksLosesNothing) {
  constexpr size_t kFrames = 20000;
  RecordingRouter router({5});
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));
  Bytes stream;
  for (size_t i = 0; i < kFrames; ++i) {
    const Bytes f = frameOf(5, CMD_RECEIVE,
                            vehiclePayload(true, 0, true, 1, true, 1,
                                           {0, 0, 1, 0x23, uint8_t(i >> 8), uint8_t(i), 1, 2, 0, 0, 0, 0}));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::mt19937 random(7);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 6000);
    link->push(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    at += n;
    if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
  }
  ASSERT_TRUE(router.waitFor(kFrames)) << router.deliveries().size();
  const auto d = router.deliveries();
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(d[i].data[4] << 8 | d[i].data[5], int(i & 0xFFFF)) << i;
}

INSTANTIATE_TEST_SUITE_P(Links, RxDividerTest,
                         testing::Values(LinkKind{"Usb", true, Signal::Event},
                                         LinkKind{"Serial", false, Signal::Event},
                                         LinkKind{"UsbWithoutEvent", true, Signal::None},
                                         LinkKind{"Eth", true, Signal::Level},
                                         LinkKind{"Default", false, Signal::Level}),
                         [](const auto& info) { return std::string(info.param.name); });

// A level handle stays set once its link has ended (a closed socket stays
// readable): the thread delivers what came before, reports the loss once,
// and then waits without spinning, even with a frame cut short by the end.
TEST(RxDivider, AnEndedLinkWithALevelHandleIsReportedOnceAndNotSpunOn) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "block mode" : "byte mode");
    auto link = std::make_shared<FakeRxLink>(block, Signal::Level);
    RecordingRouter router({3});
    plat::Event initiated(plat::Reset::Manual);
    CRxDivider divider(link, router);
    divider.start(initiated);
    ASSERT_TRUE(initiated.wait(2000));

    const Bytes f = frameOf(3, CMD_RECEIVE, vehiclePayload(true, 0, true, 1, true, 1, {1, 2, 3}));
    link->push(concat({f, Bytes(f.begin(), f.begin() + 5)}));
    link->end();
    ASSERT_TRUE(router.waitFor(1));
    ASSERT_TRUE(router.waitForLoss());
    const int reads = link->reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(link->reads() - reads, 10) << "link reads while nothing can come";
    EXPECT_EQ(router.losses(), 1);
    EXPECT_EQ(router.deliveries().size(), 1u);
    EXPECT_TRUE(divider.stop(1000));
  }
}

// A level handle that is set with no input behind it must not make the
// thread spin; input that follows is still delivered.
TEST(RxDivider, ALevelHandleSetWithoutInputIsNotSpunOn) {
  auto link = std::make_shared<FakeRxLink>(true, Signal::Level);
  RecordingRouter router({3});
  plat::Event initiated(plat::Reset::Manual);
  CRxDivider divider(link, router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));
  const int reads = link->reads();
  link->jamLevel();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(link->reads() - reads, 100) << "link reads with nothing to read";
  link->push(frameOf(3, CMD_RECEIVE, vehiclePayload(true, 0, true, 1, true, 1, {7})));
  ASSERT_TRUE(router.waitFor(1));
  EXPECT_EQ(router.losses(), 0);
  EXPECT_TRUE(divider.stop(1000));
}

TEST(RxDivider, StuckRouterMakesStopFailAndTheThreadLeavesAfterThatTurn) {
  auto link = std::make_shared<FakeRxLink>(true, Signal::Event);
  auto router = std::make_unique<RecordingRouter>(std::set<uint8_t>{});
  plat::Event initiated(plat::Reset::Manual);
  CRxDivider divider(link, *router);
  divider.start(initiated);
  ASSERT_TRUE(initiated.wait(2000));

  router->holdNext();
  link->push(concat({frameOf(0, CMD_SOFT_RESET, {1}), frameOf(0, CMD_GET_FIRMWARE_VERSION, {0})}));
  ASSERT_TRUE(router->waitHeld());
  EXPECT_FALSE(divider.stop(50));
  EXPECT_FALSE(divider.running());

  router->release();
  // The second frame is never routed: the thread leaves on the stop flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(router->deliveries().size(), 1u);
}

TEST(RxDivider, ReplacementHandles) {
  const std::pair<uint8_t, uint8_t> table[] = {{5, 6}, {11, 12}, {31, 28}, {6, 0}, {0, 0}, {28, 0}};
  for (const auto& [from, to] : table) EXPECT_EQ(CRxDivider::replacementHandle(from), to) << int(from);
}
