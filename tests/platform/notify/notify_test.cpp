// Desktop notifications on a private session bus: shown, updated in place,
// withdrawn, and nothing at all (and no hang) without a bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "NotifyBus.h"
#include "platform/notify.h"

namespace {

// Points this process at a bus while it lives.
struct SessionBus {
  // Has to be created before the Notifier that should use this bus. In the tests it is declared
  // after the NotifyBus, so the variable is cleared before the bus ends.
  explicit SessionBus(const std::string& address) {
    if (address.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Leaves the variable unset and doesn't bring back an earlier value, so later code doesn't see
  // the address of a bus that has ended.
  ~SessionBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

TEST(Notifier, ShowsAndUpdatesInPlaceThenWithdraws) {
  testenv::NotifyBus bus;
  ASSERT_TRUE(bus.ready());
  SessionBus env(bus.address());
  {
    plat::notify::Notifier n("linkusb");
    n.show("Arrived", "Serial Number 004711", "", 10000);
    n.show("Error: Tessel+ KV", "removed\nduring communication", plat::notify::iconForFlags(3), 10000);
    n.close();
    // show() and close() only hand work over; flush() waits up to 30 s until it is done.
    ASSERT_TRUE(n.flush(30000));
  }
  const auto calls = bus.awaitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Notify\tlinkusb\t0\t\tArrived\tSerial Number 004711\t10000\t1");
  // The first call replaces 0 and gets id 1 from the recorder. The second passes 1 as the id to
  // replace and gets it back, so the close names 1 too. The line break in the body is recorded as
  // backslash and n.
  EXPECT_EQ(calls[1], "Notify\tlinkusb\t1\tdialog-error\tError: Tessel+ KV\tremoved\\nduring communication\t10000\t1");
  EXPECT_EQ(calls[2], "Close\t1");
}

TEST(Notifier, TwoNotifiersKeepTheirOwnNotification) {
  testenv::NotifyBus bus;
  ASSERT_TRUE(bus.ready());
  SessionBus env(bus.address());
  plat::notify::Notifier a("a"), b("b");
  a.show("A", "", "", 10000);
  // Flushing after each show fixes the order in which the two notifiers reach the server: a gets
  // id 1, b gets id 2, and the update of a must replace 1, not the latest id.
  ASSERT_TRUE(a.flush(30000));
  b.show("B", "", "", 10000);
  ASSERT_TRUE(b.flush(30000));
  a.show("A2", "", "", 10000);
  ASSERT_TRUE(a.flush(30000));
  const auto calls = bus.awaitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "Notify\ta\t1\t\tA2\t\t10000\t1");
  EXPECT_EQ(calls[1], "Notify\tb\t0\t\tB\t\t10000\t2");
}

TEST(Notifier, TextsThatAreNotUtf8AreCleaned) {
  testenv::NotifyBus bus;
  ASSERT_TRUE(bus.ready());
  SessionBus env(bus.address());
  plat::notify::Notifier n("x");
  // E9 alone is not valid UTF-8, which D-Bus requires of strings. It becomes a question mark, as
  // does the control character 01, while the tab is kept.
  n.show("Caf\xE9", "\x01tab\tok", "", -1);
  ASSERT_TRUE(n.flush(30000));
  const auto calls = bus.awaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "Notify\tx\t0\t\tCaf?\t?tab\tok\t-1\t1");
}

TEST(Notifier, WithoutABusOrServerNothingHappensQuietly) {
  {
    SessionBus none("");
    plat::notify::Notifier n("x");
    n.show("A", "B", "", 10000);
    n.close();
    // True means that nothing is left to do, not that a notification was shown.
    EXPECT_TRUE(n.flush(30000));
  }
  {
    // A bus that is gone.
    SessionBus gone("unix:path=/nonexistent/quarvo-bus");
    plat::notify::Notifier n("x");
    n.show("A", "B", "", 10000);
    EXPECT_TRUE(n.flush(30000));
  }
  {
    // A bus without a notification server: the call fails, the caller never waits.
    testenv::NotifyBus bus(false);
    ASSERT_TRUE(bus.ready());
    SessionBus env(bus.address());
    plat::notify::Notifier n("x");
    n.show("A", "B", "", 10000);
    EXPECT_TRUE(n.flush(30000));
    // No recorder was started on this bus, so no calls file was written and the list is empty.
    EXPECT_TRUE(bus.calls().empty());
  }
}

}  // namespace
