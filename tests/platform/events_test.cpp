/*
 * Pins down how events behave when polled, waited on with a time-out, waited on in groups and
 * shared between threads. An auto-reset event gives up its set to one successful wait, while a
 * manual-reset event stays set until it is reset. A borrowed event works on the owner's handle, so
 * state passes both ways, but only the owner closes it. Waits on a dead handle must report failure
 * at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sync.h"

using namespace std::chrono_literals;
using plat::Event;
using plat::Reset;

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

TEST(Events, AutoResetIsConsumedOnceAndSetsCollapse) {
  Event e(Reset::Auto);
  EXPECT_FALSE(e.wait(0));
  e.set();
  e.set();  // two sets before a wait count once, as on Windows
  EXPECT_TRUE(e.isSet());
  EXPECT_TRUE(e.isSet()) << "peeking must not consume";
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));
  EXPECT_FALSE(e.isSet());
}

TEST(Events, ManualResetStaysSetUntilReset) {
  // The second argument creates the event already set, so the first wait succeeds without a set().
  Event e(Reset::Manual, true);
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(10));
  e.reset();
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.isSet());
}

TEST(Events, WaitAnyReturnsLowestSignalledAndConsumesOnlyAutoReset) {
  Event a(Reset::Auto), b(Reset::Manual), c(Reset::Auto);
  // c is set before b, yet index 1 is expected: the position in the list decides, not the order of
  // the set() calls.
  c.set();
  b.set();
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), 1) << "manual event must stay set";
  b.reset();
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), plat::kWaitTimeout) << "auto event must be consumed";

  a.set();
  c.set();
  // Only the event that is returned is consumed. c stays set through this call and is found by the
  // next one.
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), 0);
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(plat::waitAny({&a, &b, &c}, 0), plat::kWaitTimeout);
}

TEST(Events, WaitAnyOverManyEvents) {
  std::vector<Event> events;
  for (int i = 0; i < 12; ++i) events.emplace_back(Reset::Auto);
  std::vector<Event*> ptrs;
  // Pointers are collected after the vector is full, since growing it could move the events and
  // leave earlier pointers dangling.
  for (auto& e : events) ptrs.push_back(&e);
  events[10].set();
  EXPECT_EQ(plat::waitAny(ptrs, 0), 10);
  EXPECT_EQ(plat::waitAny(ptrs, 0), plat::kWaitTimeout);
}

TEST(Events, TimeOutIsRoughlyHonoured) {
  Event e(Reset::Auto);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(60));
  auto ms = elapsedMs(start);
  EXPECT_GE(ms, 60);
  // The lower bound is strict, while the upper one is wide so that a busy machine doesn't fail the
  // test.
  EXPECT_LT(ms, 1000);

  Event f(Reset::Manual);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::waitAny({&e, &f}, 40), plat::kWaitTimeout);
  EXPECT_GE(elapsedMs(start), 40);
}

TEST(Events, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event e(Reset::Auto);
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already blocked. If it isn't, the event
    // stays set and the wait still succeeds.
    std::this_thread::sleep_for(20ms);
    e.set();
  });
  EXPECT_TRUE(e.wait(plat::kInfinite));
  setter.join();
}

TEST(Events, OneSetOfAnAutoEventReleasesExactlyOneWaiter) {
  Event e(Reset::Auto);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // The two waiters that miss the set run into their 300 ms time-out and don't count, so all
      // three threads can be joined.
      if (e.wait(300)) ++woken;
    });
  }
  std::this_thread::sleep_for(30ms);
  e.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Events, BorrowedHandleSharesStateAndIsNotClosed) {
  Event owner(Reset::Auto);
  ASSERT_NE(owner.handle(), 0u);
  {
    Event borrowed = Event::borrow(owner.handle(), Reset::Auto);
    owner.set();
    EXPECT_TRUE(borrowed.wait(0));
    EXPECT_FALSE(owner.wait(0)) << "the borrower consumed the set";
    borrowed.set();
  }
  // The borrower is gone; the owner's handle must still work.
  EXPECT_TRUE(owner.wait(0));
  owner.set();
  EXPECT_TRUE(owner.wait(0));
}

TEST(Events, BorrowedHandleWaitedOnFromAnotherThread) {
  Event owner(Reset::Auto);
  // Only the number crosses to the other thread. The owner has to outlive the waiter, which the
  // join() below ensures.
  uint32_t handle = owner.handle();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Event borrowed = Event::borrow(handle, Reset::Auto);
    got = borrowed.wait(2000);
  });
  std::this_thread::sleep_for(20ms);
  owner.set();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(Events, ClosedOrMovedFromHandleFailsInsteadOfHanging) {
  std::optional<Event> owner(std::in_place, Reset::Auto);
  Event dangling = Event::borrow(owner->handle(), Reset::Auto);
  owner.reset();  // closes the descriptor
  auto start = std::chrono::steady_clock::now();
  // An infinite wait is used on purpose: if the closed handle were not noticed, the call would
  // never return.
  EXPECT_FALSE(dangling.wait(plat::kInfinite));
  EXPECT_EQ(plat::waitAny({&dangling}, plat::kInfinite), plat::kWaitFailed);
  EXPECT_LT(elapsedMs(start), 1000);

  Event a(Reset::Auto);
  Event b(std::move(a));
  EXPECT_EQ(a.handle(), 0u);  // NOLINT(bugprone-use-after-move): checking the moved-from state
  // One handle of 0 makes the whole call fail, even though b is valid. b itself is unharmed, as
  // the next lines show.
  EXPECT_EQ(plat::waitAny({&a, &b}, 0), plat::kWaitFailed);
  b.set();
  EXPECT_TRUE(b.wait(0));
}

}  // namespace
