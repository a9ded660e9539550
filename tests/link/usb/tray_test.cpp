// The USB connection's desktop notifications: the texts by product and
// serial number, and against a private session bus the arrival notice, the
// removal notice replacing it in place at once, ShowBalloon, and nothing at
// all without a bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "NotifyBus.h"
#include "TrayNotify.h"
#include "platform/sync.h"
#include "support/UsbFixture.h"

namespace {

TEST(TrayTexts, ByProductAndSerialNumber) {
  struct Case {
    uint32_t product;
    const char* serial;
    const char* tooltip;
    const char* title;
  } cases[] = {
      {4, "004711", "Dravik Quarvo GmbH - Tessel+ KV (SN 004711)", "Error: Tessel+ KV  -  Serial Number 004711"},
      {4, "000000", "Dravik Quarvo GmbH - Tessel+ KV", "Error: Tessel+ KV"},
      {3, "123456", "Dravik Quarvo GmbH - Relay+ KV (SN 123456)", "Error: Relay+ KV  -  Serial Number 123456"},
      {13, "00004711", "Dravik Quarvo GmbH - Relay+ KV 2G (SN 00004711)",
       "Error: Relay+ KV 2G  -  Serial Number 00004711"},
      {13, "00000000", "Dravik Quarvo GmbH - Relay+ KV 2G", "Error: Relay+ KV 2G"},
      // Product 8 has no error title of its own; the title is cut to 63.
      {8, "654321", "Dravik Quarvo GmbH - Tessel+ KV C3 (SN 654321)",
       "Error: UNKNOWN Dravik Quarvo USB Device  -  Serial Number 65432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    const auto t = linkusb::trayTexts(c.product, c.serial);
    EXPECT_EQ(t.tooltip, c.tooltip);
    EXPECT_EQ(t.title, c.title);
  }
  EXPECT_EQ(linkusb::trayTexts(4, std::string(200, '1')).tooltip.size(), 127u);
}

class LinkUsbTray : public usbtest::LinkUsbTest {
 protected:
  void TearDown() override {
    LinkUsbTest::TearDown();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // A Tessel+ KV with serial number 4711, started; its connection id.
  uint32_t start() {
    plugBox({.productId = 4, .serial = "4711", .runningVersion = "2.10"});
    configure(4, usbtest::makeFirmware(dir_.file("fw.h86"), "2.10"));
    uint32_t id = 0;
    EXPECT_EQ(Init(&id, usbtest::kKey, nullptr, 0), 0) << flushedTrace();
    return id;
  }
};

TEST_F(LinkUsbTray, ArrivalThenRemovalInPlaceAtOnce) {
  testenv::NotifyBus bus;
  ASSERT_TRUE(bus.ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const uint32_t id = start();
  auto calls = bus.awaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "Notify\tlinkusb\t0\tdialog-information\tDravik Quarvo GmbH - Tessel+ KV (SN 004711)\t\t10000\t1");

  // Unplugged while nobody reads: the data event wakes the reader, whose
  // read finds the box gone and shows the removal notice in place.
  auto event = plat::Event::borrow(GetEvent(id), plat::Reset::Auto);
  boxes_.front()->unplug();
  ASSERT_TRUE(event.wait(5000));
  uint8_t buf[64];
  EXPECT_EQ(Read(id, buf, sizeof buf), 0u);
  calls = bus.awaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::string("Notify\tlinkusb\t1\tdialog-error\tError: Tessel+ KV  -  Serial Number 004711\t") +
                          linkusb::kRemovalText + "\t10000\t1");
  // The removal notice stays when the connection ends.
  EXPECT_EQ(Deinit(id), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bus.calls().size(), 2u);
}

TEST_F(LinkUsbTray, ShowBalloonUpdatesTheNoticeAndANormalEndWithdrawsIt) {
  testenv::NotifyBus bus;
  ASSERT_TRUE(bus.ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const uint32_t id = start();
  EXPECT_EQ(ShowBalloon(id, "Flash done", "Tessel+ KV", 1), 1);
  EXPECT_EQ(ShowBalloon(id + 1, "x", "y", 1), 0);
  auto calls = bus.awaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "Notify\tlinkusb\t1\tdialog-information\tTessel+ KV\tFlash done\t10000\t1");
  EXPECT_EQ(Deinit(id), 1);

  // A connection that ends without a balloon withdraws its arrival notice.
  const uint32_t second = start();
  ASSERT_EQ(bus.awaitCalls(3).size(), 3u);
  EXPECT_EQ(Deinit(second), 1);
  calls = bus.awaitCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "Close\t2");
}

TEST_F(LinkUsbTray, WithoutASessionBusTheConnectionWorksAsBefore) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const uint32_t id = start();
  EXPECT_EQ(ShowBalloon(id, "text", "title", 3), 1);
  EXPECT_EQ(Deinit(id), 1);
}

}  // namespace
