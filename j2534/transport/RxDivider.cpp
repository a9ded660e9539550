#include "transport/RxDivider.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <mutex>
#include <utility>

#include "device/CommInterface.h"
#include "transport/CommandFrame.h"
#include "api/DbgData.h"
#include "transport/FrameParser.h"
#include "platform/thread.h"

namespace {

// Replacement hardware handles tried once when no channel has the first one.
constexpr std::array<std::pair<uint8_t, uint8_t>, 3> kReplacementHandles{{
    {5, 6},
    {11, 12},
    {31, 28},
}};

// A link without a data event is polled this often.
constexpr uint32_t kPollMs = 10;
// Pause after a failed wait so a broken handle cannot make the thread spin.
constexpr uint32_t kWaitFailedBackoffMs = 10;

class CommLink : public IRxLink {
 public:
  explicit CommLink(CCommInterface& link) : link_(link) {}
  uint32_t read(uint8_t* dst, uint32_t n) override { return link_.read(dst, n); }
  uint32_t event() override { return link_.event(); }
  bool blockMode() const override { return link_.blockMode(); }
  bool lost() override { return link_.lost(); }

 private:
  CCommInterface& link_;
};

// The parser's view of the link on the receive thread: a wait for more input
// ends early when the thread is told to stop.
class ThreadReader : public ILinkReader {
 public:
  ThreadReader(IRxLink& link, plat::Event& exitEvent, plat::Event& dataEvent)
      : link_(link), exit_(exitEvent), data_(dataEvent) {}
  uint32_t read(uint8_t* dst, uint32_t n) override { return link_.read(dst, n); }
  bool waitMore(uint32_t timeoutMs) override {
    return timeoutMs > 0 && plat::waitAny({&exit_, &data_}, timeoutMs) == 1;
  }

 private:
  IRxLink& link_;
  plat::Event& exit_;
  plat::Event& data_;
};

}  // namespace

// What the thread shares with its owner. `lock` is held for every turn that
// touches link, router or initiated; stop() marks `stopped` under it, after
// which the thread touches none of them again.
struct CRxDivider::State {
  std::timed_mutex lock;
  bool stopped = false;
  std::atomic<bool> stopFlag{false};
  std::shared_ptr<IRxLink> link;
  IRxRouter* router = nullptr;
  plat::Event* initiated = nullptr;
};

namespace {

void route(IRxRouter& router, const PASSTHRU_MSG& rec, uint8_t type, uint32_t secondTimestampUs) {
  const auto handle = static_cast<uint8_t>(rec.ProtocolID);
  if (handle == frame::kDeviceHandle) {
    router.deviceAnswer(rec);
    return;
  }
  if (router.channelRecord(handle, type, rec, secondTimestampUs)) return;
  const uint8_t other = CRxDivider::replacementHandle(handle);
  if (other != 0 && router.channelRecord(other, type, rec, secondTimestampUs)) return;
  jtrace("No matching Protocol ID\n");
}

}  // namespace

uint8_t CRxDivider::replacementHandle(uint8_t handle) {
  for (const auto& [from, to] : kReplacementHandles) {
    if (from == handle) return to;
  }
  return 0;
}

CRxDivider::CRxDivider(CCommInterface& link, IRxRouter& router)
    : CRxDivider(std::make_shared<CommLink>(link), router) {}

CRxDivider::CRxDivider(std::shared_ptr<IRxLink> link, IRxRouter& router)
    : link_(std::move(link)), router_(&router) {}

CRxDivider::~CRxDivider() { stop(kDefaultStopMs); }

bool CRxDivider::running() const { return thread_.running(); }

void CRxDivider::start(plat::Event& initiated) {
  if (thread_.running()) return;
  auto state = std::make_shared<State>();
  state->link = link_;
  state->router = router_;
  state->initiated = &initiated;
  state_ = state;
  thread_ = plat::Thread([state](plat::Event& exitEvent) {
    try {
      run(state, exitEvent);
    } catch (...) {
      // A router that throws (out of memory) ends the thread, never the process.
      jtrace("ThreadRxDivider end\n");
    }
  });
}

bool CRxDivider::stop(uint32_t timeoutMs) {
  if (!state_) return true;
  const auto start = std::chrono::steady_clock::now();
  state_->stopFlag = true;
  thread_.setPriority(plat::Priority::Highest);
  thread_.exitEvent().set();
  // Waits for a turn in progress; once `stopped` is marked the thread keeps
  // its hands off link, router and initiated event. A turn that does not end
  // in time (a router call stuck) leaves the thread to end that turn and then
  // leave on the stop flag without starting another.
  bool ended = false;
  if (state_->lock.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    state_->stopped = true;
    state_->lock.unlock();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const auto left = std::max<int64_t>(0, int64_t{timeoutMs} - spent.count());
    ended = thread_.stop(static_cast<uint32_t>(left));
  } else {
    thread_.stop(0);
  }
  if (!ended) jtrace("+++++++++++++ERR ThreadRxDivider\n");
  state_.reset();
  return ended;
}

void CRxDivider::run(const std::shared_ptr<State>& state, plat::Event& exitEvent) {
  uint32_t eventHandle = 0;
  bool blockMode = false;
  {
    std::lock_guard<std::timed_mutex> guard(state->lock);
    if (state->stopped) return;
    eventHandle = state->link->event();
    blockMode = state->link->blockMode();
  }
  // The link's event stays the link's; without one the link is polled.
  plat::Event dataEvent = eventHandle != 0 ? plat::Event::borrow(eventHandle, plat::Reset::Auto)
                                           : plat::Event(plat::Reset::Auto);
  const uint32_t tid = plat::currentThreadId();
  jtrace("ThreadRxDivider 0x%08X  %d\n", tid, static_cast<int>(tid));
  jtrace("ThreadRxDivider Buffer start\n");
  {
    std::lock_guard<std::timed_mutex> guard(state->lock);
    if (state->stopped || state->stopFlag) return;
    state->initiated->set();
  }

  CFrameParser parser(blockMode ? CFrameParser::Mode::Block : CFrameParser::Mode::Byte);
  PASSTHRU_MSG rec{};  // never cleared: fields a frame does not carry keep their value
  bool lostReported = false;
  // Asked on every turn that brought no frame: a closed connection signals
  // the data event once and then stays silent.
  auto noticeLoss = [&] {
    if (lostReported || !state->link->lost()) return;
    lostReported = true;
    state->router->linkLost();
  };
  while (!state->stopFlag) {
    if (parser.hasPending()) dataEvent.set();
    const int r = plat::waitAny({&exitEvent, &dataEvent}, eventHandle != 0 ? kWaitMs : kPollMs);
    if (r == 0) break;
    if (r == plat::kWaitTimeout && eventHandle != 0) {
      std::lock_guard<std::timed_mutex> guard(state->lock);
      if (state->stopped) break;
      noticeLoss();
      continue;
    }
    if (r == plat::kWaitFailed) {
      jtrace("ThreadRx WaitForMultipleObjects failed (wait for data)\n");
      if (exitEvent.wait(kWaitFailedBackoffMs)) break;
      continue;
    }
    std::lock_guard<std::timed_mutex> guard(state->lock);
    if (state->stopped) break;
    ThreadReader reader(*state->link, exitEvent, dataEvent);
    uint8_t type = 0;
    uint32_t secondTimestampUs = 0;
    if (!parser.parseOne(reader, rec, type, secondTimestampUs)) {
      if (!parser.hasPending()) noticeLoss();
      continue;
    }
    if (state->stopFlag) break;
    route(*state->router, rec, type, secondTimestampUs);
  }
  jtrace("ThreadRxDivider end\n");
}
