#include "transport/RxDivider.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>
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
  uint32_t inputHandle() override { return link_.inputHandle(); }
  bool blockMode() const override { return link_.blockMode(); }
  bool lost() override { return link_.lost(); }

 private:
  CCommInterface& link_;
};

// The parser's view of the link on the receive thread: a wait for more input
// ends early when the thread is told to stop. It counts the bytes it took.
class ThreadReader : public ILinkReader {
 public:
  ThreadReader(IRxLink& link, plat::Event& exitEvent, plat::Event& dataEvent, bool level)
      : link_(link), exit_(exitEvent), data_(dataEvent), level_(level) {}
  uint32_t read(uint8_t* dst, uint32_t n) override {
    const uint32_t got = link_.read(dst, n);
    taken_ += got;
    return got;
  }
  bool waitMore(uint32_t timeoutMs) override {
    // A level handle stays set once the link has ended: nothing more comes.
    if (timeoutMs == 0 || (level_ && link_.lost())) return false;
    return plat::waitAny({&exit_, &data_}, timeoutMs) == 1;
  }
  uint64_t taken() const { return taken_; }

 private:
  IRxLink& link_;
  plat::Event& exit_;
  plat::Event& data_;
  const bool level_;
  uint64_t taken_ = 0;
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

namespace {

// try_lock_for() locks through pthread_mutex_clocklock, which the thread
// checker of g++ 12 does not see; plain try_lock() in short steps is seen,
// and a turn of the receive thread lasts far less than a step or two.
bool lockWithin(std::timed_mutex& lock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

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
  if (lockWithin(state_->lock, start + std::chrono::milliseconds(timeoutMs))) {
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
  bool level = false;  // eventHandle is the link's input handle
  bool blockMode = false;
  {
    std::lock_guard<std::timed_mutex> guard(state->lock);
    if (state->stopped) return;
    eventHandle = state->link->inputHandle();
    level = eventHandle != 0;
    if (!level) eventHandle = state->link->event();
    blockMode = state->link->blockMode();
  }
  // The link's handle stays the link's; without one the link is polled.
  plat::Event dataEvent =
      eventHandle != 0 ? plat::Event::borrow(eventHandle, level ? plat::Reset::Manual : plat::Reset::Auto)
                       : plat::Event(plat::Reset::Auto);
  plat::setCurrentThreadName("qv-rxdivider");
  const uint32_t tid = plat::currentThreadId();
  jtrace("ThreadRxDivider 0x%08X  %d\n", tid, static_cast<int>(tid));
  jtrace("ThreadRxDivider Buffer start\n");
  {
    std::lock_guard<std::timed_mutex> guard(state->lock);
    if (state->stopped || state->stopFlag) return;
    state->initiated->set();
  }

  CFrameParser parser(blockMode ? CFrameParser::Mode::Block : CFrameParser::Mode::Byte);
  ThreadReader reader(*state->link, exitEvent, dataEvent, level);
  PASSTHRU_MSG rec{};  // never cleared: fields a frame does not carry keep their value
  bool lostReported = false;
  // Asked whenever the parser is starved: a closed connection signals the
  // data event once and then stays silent.
  auto noticeLoss = [&] {
    if (lostReported || !state->link->lost()) return;
    lostReported = true;
    state->router->linkLost();
  };
  bool starved = true;
  while (!state->stopFlag) {
    const bool woken = starved;
    if (starved) {
      // Nothing buffered anywhere: wait for the link to signal new input. A
      // level handle stays set once its link has ended, so after the loss is
      // reported only the exit event is waited on.
      const bool watchLink = !(level && lostReported);
      const int r = watchLink ? plat::waitAny({&exitEvent, &dataEvent}, eventHandle != 0 ? kWaitMs : kPollMs)
                              : plat::waitAny({&exitEvent}, kWaitMs);
      if (r == 0) break;
      if (r == plat::kWaitTimeout && eventHandle != 0) {
        std::lock_guard<std::timed_mutex> guard(state->lock);
        if (state->stopped) break;
        noticeLoss();
        continue;
      }
      // A socket in error fails the wait until a read takes the error (and
      // the link then reports its loss): let the turn read.
      if (r == plat::kWaitFailed && !level) {
        jtrace("ThreadRx WaitForMultipleObjects failed (wait for data)\n");
        if (exitEvent.wait(kWaitFailedBackoffMs)) break;
        continue;
      }
    }
    std::unique_lock<std::timed_mutex> guard(state->lock);
    if (state->stopped) break;
    starved = false;
    const uint64_t takenBefore = reader.taken();
    for (uint32_t frames = 0; frames < kFramesPerTurn && !state->stopFlag;) {
      uint8_t type = 0;
      uint32_t secondTimestampUs = 0;
      if (parser.parseOne(reader, rec, type, secondTimestampUs)) {
        if (state->stopFlag) break;
        route(*state->router, rec, type, secondTimestampUs);
        ++frames;
      } else if (!parser.hasPending()) {
        noticeLoss();
        starved = true;
        break;
      }
    }
    // A level handle that woke the thread for a turn that found nothing, on
    // a link that has not ended, must not make the thread spin.
    if (level && woken && starved && reader.taken() == takenBefore && !lostReported) {
      guard.unlock();
      if (exitEvent.wait(kWaitFailedBackoffMs)) break;
    }
  }
  jtrace("ThreadRxDivider end\n");
}
