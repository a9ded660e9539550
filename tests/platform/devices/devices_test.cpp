// The device layer over the simulated bus: enumeration texts, open and claim,
// bulk transfers both ways, stopping the IN pipe, unplugging, arrival and
// removal, event references.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/sync.h"
#include "support/simbus_fixture.h"

using namespace plat::dev;
using testbus::eventually;

namespace {

// Simulated devices are plugged into a bus folder and driven from both ends: the test acts as the
// box through SimBusDevice and as the host through enumerate, UsbDevice and Watcher. A device is
// found by enumeration, opened by one of its texts or by its DeviceInfo, and then bytes travel to
// the box's handler or back into the host's reads. Both ends run side by side, so effects on the
// far end are awaited with eventually, and reads that must block get a thread of their own.
class DevicesTest : public testbus::SimBusTest {
 protected:
  // A failed plug is recorded with its error text, but the test goes on and the caller receives a
  // null pointer.
  std::unique_ptr<SimBusDevice> plugDevice(uint16_t pid, const std::string& serial,
                                           std::string_view cls, SimBusDevice::BulkOutHandler h = {}) {
    std::string err;
    auto d = SimBusDevice::plug(dir(), {makerVendorId(), pid, serial, std::string(cls)}, std::move(h),
                                &err);
    EXPECT_TRUE(d) << err;
    return d;
  }
  // The enumeration can also list real devices of the machine. They are dropped here, as the
  // counts below would otherwise depend on what is plugged into it.
  static std::vector<DeviceInfo> simDevices(std::vector<DeviceInfo> all) {
    std::erase_if(all, [](const DeviceInfo& d) { return d.backend != Backend::SimBus; });
    return all;
  }
};

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

std::string lowerText(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(DevicesTest, EnumerationGivesWindowsTextForms) {
  auto c = plugDevice(0x0004, "004711", kClassC);
  auto a = plugDevice(0x000D, "00001234", kClassA);
  // The loader has neither serial number nor class, so it must appear in the full list but under
  // no class.
  auto loader = plugDevice(0xF009, "", "");
  const std::string vid = hex4(makerVendorId());

  auto all = simDevices(enumerate());
  ASSERT_EQ(all.size(), 3u);
  // The pointer leads into the list, which is not changed afterwards. It is a snapshot and stays
  // readable even after the box is unplugged.
  const DeviceInfo* tessel = nullptr;
  for (auto& d : all)
    if (d.productId == 4) tessel = &d;
  ASSERT_TRUE(tessel);
  EXPECT_EQ(tessel->instanceId, "USB\\VID_" + vid + "&PID_0004\\004711");
  EXPECT_EQ(tessel->interfacePath,
            "\\\\?\\usb#vid_" + lowerText(vid) + "&pid_0004#004711#{7b3e1c52-9d4a-4e86-a1f0-3c5d8e2b6a94}");
  EXPECT_EQ(tessel->interfaceClass, kClassC);
  EXPECT_EQ(tessel->serial, "004711");
  // The positions the link libraries parse: product at 17 of the instance
  // identifier, serial from 22; product at 21 of the path, serial from 26.
  EXPECT_EQ(tessel->instanceId.substr(17, 4), "0004");
  EXPECT_EQ(tessel->instanceId.substr(22), "004711");
  EXPECT_EQ(tessel->interfacePath.substr(21, 4), "0004");
  EXPECT_EQ(tessel->interfacePath.substr(26, 6), "004711");

  // By class, without regard to case; a device without a class has no path.
  auto onlyC = simDevices(enumerate(lowerText(std::string(kClassC))));
  ASSERT_EQ(onlyC.size(), 1u);
  EXPECT_EQ(onlyC[0].productId, 4);
  auto onlyA = simDevices(enumerate(kClassA));
  ASSERT_EQ(onlyA.size(), 1u);
  EXPECT_EQ(onlyA[0].instanceId, "USB\\VID_" + vid + "&PID_000D\\00001234");
  EXPECT_TRUE(simDevices(enumerate(kClassB)).empty());
  for (auto& d : all)
    if (d.productId == 0xF009) {
      EXPECT_TRUE(d.interfacePath.empty());
    }

  c->unplug();
  // No waiting is needed: once unplug has returned, the next enumeration no longer lists the
  // device.
  EXPECT_EQ(simDevices(enumerate()).size(), 2u);
  EXPECT_TRUE(simDevices(enumerate(kClassC)).empty());
}

TEST_F(DevicesTest, IgnoresFilesThatAreNoDevice) {
  auto c = plugDevice(4, "1", kClassC);
  // The name ends like a socket's, but it is a plain file that nobody answers on, so it must be
  // passed over without spoiling the rest of the list.
  std::ofstream(dir() + "/not-a-socket.sock") << "x";
  EXPECT_EQ(simDevices(enumerate()).size(), 1u);
}

TEST_F(DevicesTest, PlugRejectsBadDescriptors) {
  std::string err;
  // A USB string descriptor is at most 255 bytes long, two of them header, which leaves room for
  // 126 UTF-16 characters. This serial number is one too long.
  EXPECT_FALSE(SimBusDevice::plug(dir(), {1, 2, std::string(127, '1'), ""}, {}, &err));
  EXPECT_FALSE(SimBusDevice::plug(dir(), {1, 2, "1", "{not-a-guid}"}, {}, &err));
  EXPECT_FALSE(SimBusDevice::plug(dir(), {1, 2, "1\n", ""}, {}, &err));
  // The bus folder has to exist already; plugging does not create it.
  EXPECT_FALSE(SimBusDevice::plug(dir() + "/missing-folder", {1, 2, "1", ""}, {}, &err));
  EXPECT_FALSE(err.empty());
}

TEST_F(DevicesTest, BulkTransfersBothWaysAndOneHostAtATime) {
  std::mutex m;
  std::vector<std::vector<uint8_t>> fromHost;
  auto box = plugDevice(4, "42", kClassC, [&](std::span<const uint8_t> b) {
    // The handler may run on another thread than the test, so both sides take the lock around the
    // list.
    std::lock_guard<std::mutex> lock(m);
    fromHost.emplace_back(b.begin(), b.end());
  });
  // With an empty list, at throws and ends the test here instead of reading past the end.
  auto info = simDevices(enumerate(kClassC)).at(0);
  UsbStatus why{};
  auto dev = UsbDevice::open(info.interfacePath, &why);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->info().serial, "42");
  EXPECT_TRUE(eventually([&] { return box->hostAttached(); }));

  // The instance identifier opens a device just as the interface path does. Here the device is
  // found but already claimed, which must be told apart from one that does not exist.
  auto second = UsbDevice::open(info.instanceId, &why);
  EXPECT_FALSE(second);
  EXPECT_EQ(why, UsbStatus::Busy);
  EXPECT_FALSE(UsbDevice::open("\\\\?\\usb#vid_0000&pid_0000#1#{x}", &why));
  EXPECT_EQ(why, UsbStatus::NotFound);

  std::vector<uint8_t> out = {0x01, 0x00, 0x01, 0x00, 0x06, 0x02};
  size_t written = 0;
  ASSERT_EQ(dev->bulkOut(out.data(), out.size(), &written, 1000), UsbStatus::Ok);
  EXPECT_EQ(written, out.size());
  // A successful write means the host has handed the bytes over. The handler may see them a little
  // later, hence the wait.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return fromHost.size() == 1;
  }));
  EXPECT_EQ(fromHost[0], out);

  // A transfer longer than the read continues in the next read.
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(box->bulkIn(big));
  std::vector<uint8_t> got(8192), all;
  size_t n = 0;
  ASSERT_EQ(dev->bulkIn(got.data(), got.size(), &n, 2000), UsbStatus::Ok);
  EXPECT_EQ(n, 8192u);
  all.insert(all.end(), got.begin(), got.begin() + static_cast<long>(n));
  ASSERT_EQ(dev->bulkIn(got.data(), got.size(), &n, 2000), UsbStatus::Ok);
  // The rest of the transfer is 1808 bytes. The read returns with that instead of waiting for its
  // buffer to fill.
  EXPECT_EQ(n, 10000u - 8192u);
  all.insert(all.end(), got.begin(), got.begin() + static_cast<long>(n));
  EXPECT_EQ(all, big);
  EXPECT_EQ(dev->bulkIn(got.data(), got.size(), &n, 50), UsbStatus::Timeout);

  // After the host closes, another may claim.
  dev.reset();
  // The box may notice the closed connection late, so the open is retried. Each device opened here
  // is released again at once.
  EXPECT_TRUE(eventually([&] { return UsbDevice::open(info.interfacePath) != nullptr; }));
}

TEST_F(DevicesTest, StoppedInPipeCancelsTheWaitAndHoldsWhatArrives) {
  auto box = plugDevice(4, "1", kClassC);
  auto dev = UsbDevice::open(simDevices(enumerate(kClassC)).at(0));
  ASSERT_TRUE(dev);
  uint8_t buf[64];
  size_t n = 0;
  // It starts as Ok, so Cancelled can only have come from the waiting thread.
  std::atomic<UsbStatus> waited{UsbStatus::Ok};
  std::thread t([&] {
    size_t k = 0;
    uint8_t b[64];
    waited = dev->bulkIn(b, sizeof b, &k, 5000);
  });
  // The thread gets time to enter its read. Should it be late, a read on a stopped pipe returns
  // Cancelled as well, so the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev->setInPipe(false);
  t.join();
  EXPECT_EQ(waited.load(), UsbStatus::Cancelled);

  // The box answers while the host is not asking: the endpoint keeps it.
  uint8_t held[] = {1, 2, 3};
  ASSERT_TRUE(box->bulkIn(held));
  // The bytes must reach the host while the pipe is still stopped, or nothing would have to be
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A stopped pipe answers Cancelled even with data waiting, and the data stays for later.
  EXPECT_EQ(dev->bulkIn(buf, sizeof buf, &n, 50), UsbStatus::Cancelled);
  dev->setInPipe(true);
  uint8_t later[] = {9};
  ASSERT_TRUE(box->bulkIn(later));
  ASSERT_EQ(dev->bulkIn(buf, sizeof buf, &n, 2000), UsbStatus::Ok);
  // The held transfer comes first and alone. Though the buffer has room for both, the later byte
  // is not joined to it.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(buf[2], 3);
  ASSERT_EQ(dev->bulkIn(buf, sizeof buf, &n, 2000), UsbStatus::Ok);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 9);
}

TEST_F(DevicesTest, StoppedInPipeHoldsABoundedAmount) {
  auto box = plugDevice(4, "1", kClassC);
  auto dev = UsbDevice::open(simDevices(enumerate(kClassC)).at(0));
  ASSERT_TRUE(dev);
  dev->setInPipe(false);
  // Ten 8 KiB transfers: the first eight (64 KiB) are held, the rest lost.
  std::vector<uint8_t> chunk(8192);
  for (uint8_t i = 0; i < 10; ++i) {
    chunk[0] = i;
    // The box's sends succeed for all ten; it is not told that the last two are dropped.
    ASSERT_TRUE(box->bulkIn(chunk));
  }
  // All ten have to arrive while the pipe is stopped. A late one would come through after the
  // restart and upset the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dev->setInPipe(true);
  std::vector<uint8_t> got(8192);
  size_t n = 0;
  for (uint8_t i = 0; i < 8; ++i) {
    ASSERT_EQ(dev->bulkIn(got.data(), got.size(), &n, 2000), UsbStatus::Ok);
    ASSERT_EQ(n, 8192u);
    // The first byte carries the transfer's number, so this proves that the oldest eight were
    // kept, in order.
    EXPECT_EQ(got[0], i);
  }
  // Nothing more is waiting, so transfers 8 and 9 are gone and not merely delayed.
  EXPECT_EQ(dev->bulkIn(got.data(), got.size(), &n, 100), UsbStatus::Timeout);
}

TEST_F(DevicesTest, UnplugEndsAWaitingReadAndEveryLaterCall) {
  auto box = plugDevice(4, "1", kClassC);
  auto dev = UsbDevice::open(simDevices(enumerate(kClassC)).at(0));
  ASSERT_TRUE(dev);
  std::atomic<UsbStatus> waited{UsbStatus::Ok};
  std::thread t([&] {
    size_t k = 0;
    uint8_t b[64];
    waited = dev->bulkIn(b, sizeof b, &k, 5000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  box->unplug();
  t.join();
  // Removal has a status of its own, so a caller can tell it from a stopped pipe and from a read
  // that ran out of time.
  EXPECT_EQ(waited.load(), UsbStatus::Gone);
  EXPECT_TRUE(dev->gone());
  uint8_t b = 0;
  size_t w = 0;
  EXPECT_EQ(dev->bulkOut(&b, 1, &w, 1000), UsbStatus::Gone);
  EXPECT_TRUE(simDevices(enumerate()).empty());
}

TEST_F(DevicesTest, ArrivalAndRemovalAreSeen) {
  uint64_t g0 = generation();
  // The value stays the same while nothing changes on the bus, so a caller can compare two
  // readings instead of enumerating again.
  EXPECT_EQ(generation(), g0);
  std::mutex m;
  std::vector<std::pair<Watcher::Change, uint16_t>> seen;
  // The list and the mutex are declared before the watcher and are therefore destroyed after it,
  // so its callback never touches dead objects.
  Watcher w(
      [&](Watcher::Change c, const DeviceInfo& d) {
        if (d.backend != Backend::SimBus) return;
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(c, d.productId);
      },
      20);
  auto box = plugDevice(0x000D, "1", kClassA);
  EXPECT_NE(generation(), g0);
  // The arrival must be on record before the box is unplugged, or the watcher could miss a box
  // that came and went between two looks.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 1;
  }));
  // Re-enumeration: the same box comes back as its loader.
  box->unplug();
  auto loader = plugDevice(0xF009, "1", "");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen[0], std::make_pair(Watcher::Change::Arrived, uint16_t{0x000D}));
  // The removal comes before the loader's arrival, so a listener sees two separate devices and not
  // one that changed its product.
  EXPECT_EQ(seen[1], std::make_pair(Watcher::Change::Removed, uint16_t{0x000D}));
  EXPECT_EQ(seen[2], std::make_pair(Watcher::Change::Arrived, uint16_t{0xF009}));
}

TEST(EventReference, SignalsTheEventAndOutlivesTheOwnersHandle) {
  std::optional<EventReference> ref;
  {
    plat::Event ev(plat::Reset::Auto);
    ref = EventReference::take(ev.handle());
    ASSERT_TRUE(ref);
    // The signal goes through the reference but has to reach the owner's event; the wait of 0
    // checks for it without blocking.
    ref->signal();
    EXPECT_TRUE(ev.wait(0));
  }
  ref->signal();  // the owner is gone; the reference still works
  EXPECT_FALSE(EventReference::take(0));
  EXPECT_FALSE(EventReference::take(1)) << "stdout is no event";
  // A number with no open descriptor behind it is refused, just like 0 and a descriptor of another
  // kind.
  EXPECT_FALSE(EventReference::take(0x7FFFFF00));
}

}  // namespace
