/*
 * Checks the life cycle of plat::Thread, whose body receives an exit event that stop() sets before
 * waiting a limited time for the body to end. The cases cover a body that obeys, one that outlasts
 * the limit and is detached, one that throws and one that stops itself. They also cover moving,
 * destruction and a Thread that never had a body. Results come back through atomics, and polling
 * loops are bounded so that a failure cannot hang the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/thread.h"

using namespace std::chrono_literals;
using plat::Event;
using plat::Thread;

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

TEST(Threads, StopEndsABodyThatWatchesItsExitEvent) {
  std::atomic<uint32_t> bodyId{0};
  Thread t([&](Event& exit) {
    bodyId = plat::currentThreadId();
    exit.wait(plat::kInfinite);
  });
  EXPECT_TRUE(t.running());
  EXPECT_NE(t.id(), 0u);
  EXPECT_NE(t.id(), plat::currentThreadId());
  t.setPriority(plat::Priority::Highest);  // best effort: must not fail without privileges

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.stop(2000));
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.id(), 0u);
  EXPECT_NE(bodyId.load(), 0u);
  EXPECT_TRUE(t.stop(0)) << "stopping twice is harmless";
}

TEST(Threads, StopGivesUpOnABodyThatIgnoresTheExitEvent) {
  // Shared and captured by value, since this body goes on running after stop has given up on it
  // and must not depend on the Thread object.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Thread t([finished](Event& exit) {
    std::this_thread::sleep_for(400ms);  // deaf to the exit event
    // The exit event outlives the owner's failed stop.
    EXPECT_TRUE(exit.isSet());
    *finished = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.stop(50));
  auto ms = elapsedMs(start);
  EXPECT_GE(ms, 50);
  // The body sleeps 400 ms, so returning under 350 shows that stop gave up at its own limit
  // instead of waiting for the body.
  EXPECT_LT(ms, 350);
  EXPECT_FALSE(t.running());

  // The detached body still finishes on its own without crashing.
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);
}

TEST(Threads, DestructorStopsAndMoveKeepsOwnership) {
  std::atomic<bool> ended{false};
  {
    Thread a([&](Event& exit) {
      exit.wait(plat::kInfinite);
      ended = true;
    });
    // b is destroyed first and has to stop and wait for the body, or ended could still be false
    // after the scope. The moved-from a then has nothing left to stop.
    Thread b(std::move(a));
    EXPECT_FALSE(a.running());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(b.running());
  }
  EXPECT_TRUE(ended.load());
}

TEST(Threads, ExceptionInBodyEndsTheThreadOnly) {
  Thread t([](Event&) { throw std::runtime_error("body failed"); });
  for (int i = 0; i < 200 && t.running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.stop(100));
}

TEST(Threads, StopFromInsideTheBodyDoesNotDeadlock) {
  // Holds the body back until self points at t; without it the body could call through a null
  // pointer.
  Event go(plat::Reset::Manual);
  std::atomic<bool> returned{false};
  Thread* self = nullptr;
  Thread t([&](Event&) {
    go.wait(plat::kInfinite);
    // A thread cannot join itself, so this call has to return while the body is still running.
    self->stop(1000);
    returned = true;
  });
  self = &t;
  go.set();
  for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(returned.load());
}

TEST(Threads, DefaultThreadIsNotRunning) {
  Thread t;
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.stop(0));
  EXPECT_TRUE(t.exitEvent().wait(0)) << "a loop on a never-started thread's exit event must end";
}

}  // namespace
