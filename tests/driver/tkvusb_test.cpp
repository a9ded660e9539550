// tkvusb through createFile/read/write/control against a simulated box.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/simbus_fixture.h"
#include "driver/tkvusb.h"
#include "platform/devices.h"
#include "platform/sync.h"
#include "usb_port.h"

using namespace tkv;
using testbus::eventually;

namespace {

// One monitor record as monitorRecords unpacks it. In the ring the header is followed by a 4-byte
// length, which is not kept because bytes.size() gives it.
struct Record {
  uint32_t header;
  std::vector<uint8_t> bytes;
};

// A test plugs the simulated box first and then opens it through the driver. The box's side is
// port_, the application's side is the DeviceFile, and fromPc_ collects what the box was sent.
class DriverTest : public testbus::SimBusTest {
 protected:
  // A box that echoes every transfer unless echo is off, and keeps them.
  void plug(uint16_t pid = 4, std::string_view cls = plat::dev::kClassC,
            const std::string& serial = "004711") {
    // The callback holds m_ just while it stores the bytes, not while it stalls or echoes, so a
    // test can look at fromPc_ in the meantime.
    port_ = std::make_unique<boxsim::UsbPort>(
        dir(), plat::dev::SimDescriptor{plat::dev::makerVendorId(), pid, serial, std::string(cls)},
        [this](std::span<const uint8_t> b) {
          {
            std::lock_guard<std::mutex> lock(m_);
            fromPc_.emplace_back(b.begin(), b.end());
          }
          while (stall_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (echo_) port_->send(b);
        });
    std::string err;
    // A fatal assertion leaves plug() alone; the calling test goes on and then fails at its open.
    ASSERT_TRUE(port_->plug(&err)) << err;
  }
  // Real devices may be listed too, so the simulated backend is picked out. An empty path means
  // that no simulated box is plugged in.
  std::string path() const {
    auto devs = plat::dev::enumerate();
    for (auto& d : devs)
      if (d.backend == plat::dev::Backend::SimBus && !d.interfacePath.empty()) return d.interfacePath;
    return {};
  }
  std::unique_ptr<DeviceFile> open(CallerBits bits = CallerBits::Bits64) {
    uint32_t err = 0;
    auto f = createFile(path(), &err, bits);
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value. Callers that go on to use the file check it themselves.
    EXPECT_TRUE(f) << "error " << err;
    // Waits until the box has seen the host, so that a test can send from the box directly
    // afterwards.
    EXPECT_TRUE(eventually([&] { return port_->hostAttached(); }));
    return f;
  }
  // Hands over the handle in 4 bytes, the length that callers of either width may use.
  static IoResult setEvent(DeviceFile& f, uint32_t code, uint32_t handle) {
    return f.control(code, &handle, 4, nullptr, 0);
  }
  static uint32_t monitorFree(DeviceFile& f) {
    uint32_t v = 0;
    EXPECT_TRUE(f.control(kIoctlMonitorFree, nullptr, 0, &v, 4).ok);
    return v;
  }
  // Waits until the monitor holds `bytes` bytes of records.
  static bool monitorHolds(DeviceFile& f, uint32_t bytes) {
    // Asks for the free space, which leaves the records in place. The match is exact, so surplus
    // records make it fail as well.
    return eventually([&] { return monitorFree(f) == kMonitorRingSize - bytes; });
  }
  static std::vector<Record> monitorRecords(DeviceFile& f) {
    // As large as the whole ring, so one call takes out everything recorded so far.
    std::vector<uint8_t> all(kMonitorRingSize);
    auto r = f.control(kIoctlReadMonitor, nullptr, 0, all.data(), kMonitorRingSize);
    EXPECT_TRUE(r.ok);
    all.resize(r.bytes);
    std::vector<Record> out;
    // Each record takes 8 bytes plus its data: a 6-byte transfer moves the position by 14.
    for (size_t at = 0; at + 8 <= all.size();) {
      Record rec;
      uint32_t len;
      std::memcpy(&rec.header, &all[at], 4);
      std::memcpy(&len, &all[at + 4], 4);
      // A length beyond the data is reported here and cut to the end below, so a broken record
      // fails the test without reading outside the vector.
      EXPECT_LE(at + 8 + len, all.size());
      rec.bytes.assign(all.begin() + static_cast<long>(at + 8),
                       all.begin() + static_cast<long>(std::min(all.size(), at + 8 + len)));
      out.push_back(std::move(rec));
      at += 8 + len;
    }
    return out;
  }

  std::mutex m_;
  std::vector<std::vector<uint8_t>> fromPc_;
  // Atomic because a test changes these flags while the box's callback may be reading them.
  std::atomic<bool> echo_{true};
  std::atomic<bool> stall_{false};  // the box stops taking data
  // Declared last and so destroyed first, while the mutex, the list and the flags that its
  // callback uses still exist.
  std::unique_ptr<boxsim::UsbPort> port_;
};

TEST_F(DriverTest, WriteEchoReadWithMonitorRecordsInOrder) {
  plug();
  auto f = open();
  ASSERT_TRUE(f);
  // With automatic reset a successful wait consumes the signal, so isSet() afterwards tells
  // whether a second one came.
  plat::Event data(plat::Reset::Auto);
  auto reg = setEvent(*f, kIoctlSetDataEvent, data.handle());
  ASSERT_TRUE(reg.ok);
  // The count is 8 even though the handle was passed in 4 bytes.
  EXPECT_EQ(reg.bytes, 8u);

  const uint8_t frame[] = {0x01, 0x00, 0x01, 0x00, 0x06, 0x02};
  auto w = f->write(frame, sizeof frame);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.bytes, sizeof frame);
  // The echo comes back asynchronously, so the read has to wait for the event.
  ASSERT_TRUE(data.wait(3000));
  uint8_t buf[100] = {};
  auto r = f->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.bytes, sizeof frame);
  EXPECT_EQ(0, std::memcmp(buf, frame, sizeof frame));
  EXPECT_FALSE(data.isSet()) << "nothing left, so no second signal";

  std::vector<uint8_t> fb(frame, frame + sizeof frame);
  // The reader records a transfer just after it signals the data event.
  ASSERT_TRUE(monitorHolds(*f, 3 * (8 + sizeof frame)));
  // The write, the receipt and the read make three records of 14 bytes, 42 in all.
  auto recs = monitorRecords(*f);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].header, kMonitorToBox);
  EXPECT_EQ(recs[0].bytes, fb);
  // The receipt is recorded after the data event is signalled, so the
  // application's read may be recorded first.
  EXPECT_NE(recs[1].header, recs[2].header);
  // Together with the unequal headers this demands exactly one receipt and one read, in either
  // order.
  for (int i : {1, 2}) {
    EXPECT_TRUE(recs[i].header == kMonitorFromBox || recs[i].header == kMonitorToApplication);
    EXPECT_EQ(recs[i].bytes, fb);
  }
}

TEST_F(DriverTest, ReadTakesUpToTheCountAndSignalsAgainOnlyWhileDataRemains) {
  plug();
  // Without the echo, the bytes sent below are the only ones that arrive.
  echo_ = false;
  auto f = open();
  plat::Event data(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*f, kIoctlSetDataEvent, data.handle()).ok);
  std::vector<uint8_t> five(5000);
  // Counting bytes show whether the two reads join without a gap or an overlap.
  for (size_t i = 0; i < five.size(); ++i) five[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(port_->send(five));
  ASSERT_TRUE(data.wait(3000));

  std::vector<uint8_t> buf(8192);
  auto r1 = f->read(buf.data(), 4200);
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.bytes, 4200u);
  // This wait consumes the second signal, so the isSet() check after the next read can only see a
  // third.
  EXPECT_TRUE(data.wait(0)) << "800 bytes remain: signalled again";
  auto r2 = f->read(buf.data() + 4200, 4200);
  EXPECT_EQ(r2.bytes, 800u);
  EXPECT_FALSE(data.isSet());
  // Cut to the 4200 + 800 bytes read, so that the vectors compare as a whole.
  buf.resize(5000);
  EXPECT_EQ(buf, five);
}

TEST_F(DriverTest, EmptyReadCompletesAtOnceAndIsRecorded) {
  plug();
  auto f = open();
  uint8_t buf[16];
  auto r = f->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok);
  // No data is a success with zero bytes, not an error, and the read does not wait for any.
  EXPECT_EQ(r.bytes, 0u);
  auto recs = monitorRecords(*f);
  // The single record also shows that opening the box and setting it up record nothing.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].header, kMonitorToApplication);
  EXPECT_TRUE(recs[0].bytes.empty());
}

TEST_F(DriverTest, ControlCodesCheckTheirLengths) {
  plug();
  auto f = open();
  plat::Event ev(plat::Reset::Auto);
  uint64_t handle8 = ev.handle();
  uint32_t handle4 = ev.handle();
  uint32_t one = 1;
  uint8_t two[2] = {};
  uint8_t out[8] = {};
  // bytesOrError is the byte count when ok is true and the error code otherwise.
  struct Case {
    const char* name;
    uint32_t code;
    void* in;
    uint32_t inLen;
    uint32_t outLen;
    bool ok;
    uint32_t bytesOrError;
  } cases[] = {
      {"event 4 bytes", kIoctlSetDataEvent, &handle4, 4, 0, true, 8},
      {"event 8 bytes", kIoctlSetDataEvent, &handle8, 8, 0, true, 8},
      {"event 2 bytes", kIoctlSetDataEvent, two, 2, 0, false, kErrorInvalidParameter},
      {"event no input", kIoctlSetDataEvent, nullptr, 0, 0, false, kErrorInvalidParameter},
      {"present", kIoctlPresent, nullptr, 0, 0, true, 0},
      {"serial out 4", kIoctlSerialNumber, nullptr, 0, 4, true, 4},
      {"serial out 8", kIoctlSerialNumber, nullptr, 0, 8, false, kErrorInvalidParameter},
      {"serial out 3", kIoctlSerialNumber, nullptr, 0, 3, false, kErrorInvalidParameter},
      {"reader in 2", kIoctlReaderControl, two, 2, 0, false, kErrorInvalidParameter},
      {"reader start", kIoctlReaderControl, &one, 4, 0, true, 1},
      {"monitor event 8", kIoctlSetMonitorEvent, &handle8, 8, 0, true, 8},
      {"monitor event 3", kIoctlSetMonitorEvent, two, 2, 0, false, kErrorInvalidParameter},
      {"monitor read 0", kIoctlReadMonitor, nullptr, 0, 0, false, kErrorInvalidParameter},
      {"monitor free 4", kIoctlMonitorFree, nullptr, 0, 4, true, 4},
      {"monitor free 2", kIoctlMonitorFree, nullptr, 0, 2, false, kErrorInvalidParameter},
      {"unknown code", 0x222410, nullptr, 0, 0, false, kErrorInvalidParameter},
      {"kind 1 code on class C", kIoctlKind1Present, nullptr, 0, 0, false, kErrorInvalidParameter},
  };
  // The cases run in order on one open file, so events registered by earlier ones stay in force
  // for later ones.
  for (const auto& c : cases) {
    // Cases without output pass a null buffer together with the length 0.
    auto r = f->control(c.code, c.in, c.inLen, c.outLen ? out : nullptr, c.outLen);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(c.ok ? r.bytes : r.error, c.bytesOrError) << c.name;
  }
  // The table checks lengths alone, so the value is read once more here. The string "004711" loses
  // its leading zeros.
  uint32_t serial = 0;
  ASSERT_TRUE(f->control(kIoctlSerialNumber, nullptr, 0, &serial, 4).ok);
  EXPECT_EQ(serial, 4711u) << "from the USB serial number string";
}

TEST_F(DriverTest, EventHandleChecks) {
  plug();
  plat::Event ev(plat::Reset::Auto);
  uint64_t handle8 = ev.handle();
  uint32_t err = 0;
  // The width is declared at the open, and the same 8-byte handle that a 64-bit caller may pass is
  // refused here.
  auto f32 = createFile(path(), &err, CallerBits::Bits32);
  ASSERT_TRUE(f32);
  auto r = f32->control(kIoctlSetDataEvent, &handle8, 8, nullptr, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kErrorInvalidParameter) << "a 32-bit caller hands 4 bytes";
  EXPECT_TRUE(setEvent(*f32, kIoctlSetDataEvent, ev.handle()).ok);
  // Not an event: the reference fails and nothing stays registered.
  auto bad = setEvent(*f32, kIoctlSetDataEvent, 1);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, kErrorInvalidHandle);
  // The low half is a valid handle, so a driver that cut the value to 32 bits would wrongly accept
  // it.
  uint64_t huge = 0x100000000ull | ev.handle();
  auto f64 = createFile(path(), &err);
  ASSERT_TRUE(f64);
  EXPECT_FALSE(f64->control(kIoctlSetDataEvent, &huge, 8, nullptr, 0).ok);
}

TEST_F(DriverTest, RegisteringHandleZeroReleasesTheEvent) {
  plug();
  echo_ = false;
  auto f = open();
  plat::Event data(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*f, kIoctlSetDataEvent, data.handle()).ok);
  uint8_t a[] = {1};
  ASSERT_TRUE(port_->send(a));
  ASSERT_TRUE(data.wait(3000));
  uint8_t buf[16];
  // Empties the ring, so the second byte below is the only one left to find.
  EXPECT_EQ(f->read(buf, sizeof buf).bytes, 1u);

  ASSERT_TRUE(setEvent(*f, kIoctlSetDataEvent, 0).ok);
  ASSERT_TRUE(port_->send(a));
  uint32_t got = 0;
  // With no event registered, polling is the way to learn that the byte has arrived.
  ASSERT_TRUE(eventually([&] { return (got = f->read(buf, sizeof buf).bytes) > 0; }));
  EXPECT_EQ(got, 1u);
  // Checked after the byte was read, so the event had its chance to be signalled.
  EXPECT_FALSE(data.isSet());
}

TEST_F(DriverTest, StoppedReaderLeavesTheAnswerInTheBoxUntilRestart) {
  plug();
  echo_ = false;
  auto f = open();
  plat::Event data(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*f, kIoctlSetDataEvent, data.handle()).ok);
  uint32_t zero = 0, one = 1;
  auto stop = f->control(kIoctlReaderControl, &zero, 4, nullptr, 0);
  ASSERT_TRUE(stop.ok);
  // Stopping reports 2 and starting reports 1.
  EXPECT_EQ(stop.bytes, 2u);
  uint8_t held[] = {0xAA, 0xBB};
  EXPECT_TRUE(port_->send(held));
  // Gives a reader that is still running the time to fetch the bytes, so the empty read below
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  uint8_t buf[16];
  EXPECT_EQ(f->read(buf, sizeof buf).bytes, 0u);
  EXPECT_FALSE(data.isSet());

  auto start = f->control(kIoctlReaderControl, &one, 4, nullptr, 0);
  ASSERT_TRUE(start.ok);
  EXPECT_EQ(start.bytes, 1u);
  ASSERT_TRUE(data.wait(3000));
  auto r = f->read(buf, sizeof buf);
  ASSERT_EQ(r.bytes, 2u);
  EXPECT_EQ(buf[0], 0xAA);
  // A second transfer shows that the reader keeps running after the restart and did not just fetch
  // what was waiting.
  uint8_t later[] = {0xCC};
  ASSERT_TRUE(port_->send(later));
  ASSERT_TRUE(data.wait(3000));
  r = f->read(buf, sizeof buf);
  ASSERT_EQ(r.bytes, 1u);
  EXPECT_EQ(buf[0], 0xCC);
}

TEST_F(DriverTest, FullRingHoldsTheBoxBackAndLosesNothing) {
  plug();
  echo_ = false;
  auto f = open();
  std::vector<uint8_t> chunk(8192, 0x11);
  for (int i = 0; i < 8; ++i) {
    // Numbers the transfers in their first byte, so a lost or swapped one shows. Eight of 8192
    // bytes make 65536.
    chunk[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(port_->send(chunk));
  }
  std::vector<uint8_t> extra(100, 0x22);
  ASSERT_TRUE(port_->send(extra));
  // The ring is full after eight transfers: the ninth waits in the pipe
  // (given time to arrive, it is still not read).
  ASSERT_TRUE(monitorHolds(*f, 8 * (8 + 8192)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still eight records of 8200 bytes, 65600 in all: a ninth receipt would have lowered the free
  // space.
  EXPECT_EQ(monitorFree(*f), kMonitorRingSize - 8 * (8 + 8192));

  // Twice the 65536 bytes sent so far, so the ring and not the buffer limits the read.
  std::vector<uint8_t> buf(0x20000);
  auto r = f->read(buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, kReceiveRingSize);
  // Byte 57344 is the first of the eighth transfer, which carries the number 7.
  EXPECT_EQ(buf[7 * 8192], 7);
  EXPECT_EQ(buf[kReceiveRingSize - 1], 0x11);

  // Room again: the held-back transfer comes in whole.
  ASSERT_TRUE(eventually([&] {
    // Until the transfer has come in, reads succeed with zero bytes, so the loop tests the count
    // and not ok.
    r = f->read(buf.data(), static_cast<uint32_t>(buf.size()));
    return r.bytes > 0;
  }));
  ASSERT_EQ(r.bytes, extra.size());
  EXPECT_TRUE(std::equal(extra.begin(), extra.end(), buf.begin()));

  // The reads above, empty ones included, are recorded too and have to be filtered out before
  // counting.
  std::vector<Record> fromBox;
  for (auto& rec : monitorRecords(*f))
    if (rec.header == kMonitorFromBox) fromBox.push_back(rec);
  ASSERT_EQ(fromBox.size(), 9u);
  EXPECT_EQ(fromBox[8].bytes, extra);
}

TEST_F(DriverTest, MonitorEventAndFreeSpace) {
  plug();
  auto f = open();
  plat::Event mon(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*f, kIoctlSetMonitorEvent, mon.handle()).ok);
  // The baseline: with nothing recorded yet, the entire ring is free.
  EXPECT_EQ(monitorFree(*f), kMonitorRingSize);
  uint8_t b[] = {5, 6, 7};
  ASSERT_TRUE(f->write(b, sizeof b).ok);
  EXPECT_TRUE(mon.wait(3000));
  ASSERT_TRUE(monitorHolds(*f, 2 * (8 + 3)));  // written and echoed
  // Taking part of the monitor leaves data behind: signalled again.
  mon.reset();
  uint8_t part[4];
  // Two records of 11 bytes make 22, so taking 4 leaves 18 and even splits the first record behind
  // its header.
  auto r = f->control(kIoctlReadMonitor, nullptr, 0, part, 4);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_TRUE(mon.isSet());
}

TEST_F(DriverTest, UnplugWhileReadingFailsTheReadAndTheDeviceDisappears) {
  plug();
  echo_ = false;
  auto f = open();
  // Fetched while the box is plugged in, because path() finds nothing after the unplug.
  const std::string p = path();
  plat::Event data(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*f, kIoctlSetDataEvent, data.handle()).ok);
  std::atomic<bool> woke{false};
  // Needs no lock: the thread writes it and the test reads it after the join.
  IoResult r;
  std::thread reader([&] {
    woke = data.wait(5000);
    uint8_t buf[16];
    r = f->read(buf, sizeof buf);
  });
  // Lets the thread reach its wait, so that the unplug has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  port_->unplug();
  reader.join();
  // The data event doubles as the wake-up for a lost device; the read that follows delivers the
  // error.
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kErrorDeviceNotConnected);
  EXPECT_FALSE(f->control(kIoctlPresent, nullptr, 0, nullptr, 0).ok);
  // A real device of the class may be connected to the machine, so a list that is not empty is
  // accepted if it starts with another backend.
  EXPECT_TRUE(plat::dev::enumerate(plat::dev::kClassC).empty() ||
              plat::dev::enumerate(plat::dev::kClassC)[0].backend != plat::dev::Backend::SimBus);
  uint32_t err = 0;
  // The old path must fail although the first file on it is still open.
  EXPECT_FALSE(createFile(p, &err));
  EXPECT_EQ(err, kErrorFileNotFound);
}

// Opens of one box share it, but each keeps its own data event: a look-up
// that opens the box and closes it again (FindDevice, the J2534 library's
// AUTOMATIC probe) must not deafen the connection that has it open.
TEST_F(DriverTest, EachOpenKeepsItsOwnDataEventWhenAnotherCloses) {
  plug();
  echo_ = false;
  auto connection = open();
  uint32_t err = 0;
  auto probe = createFile(path(), &err);
  ASSERT_TRUE(probe) << "a second open in the process shares the device";
  plat::Event data(plat::Reset::Auto), probeData(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*connection, kIoctlSetDataEvent, data.handle()).ok);
  ASSERT_TRUE(setEvent(*probe, kIoctlSetDataEvent, probeData.handle()).ok);
  uint8_t a[] = {1};
  ASSERT_TRUE(port_->send(a));
  // Polls isSet() instead of waiting, which leaves the signal in place; the reset further down
  // clears it before the next transfer.
  ASSERT_TRUE(eventually([&] { return data.isSet(); }));
  EXPECT_TRUE(probeData.isSet()) << "every registered event hears the data";
  // Closed before the reset and the next transfer, so the signal checked below can only come from
  // after the close.
  probe.reset();
  data.reset();
  ASSERT_TRUE(port_->send(a));
  EXPECT_TRUE(eventually([&] { return data.isSet(); })) << "the probe's close deafened the connection";
  // Its own close releases it.
  auto other = createFile(path(), &err);
  ASSERT_TRUE(other);
  uint8_t buf[8];
  // Nobody has read the two bytes sent so far. They must go, or the one-byte read below could be
  // satisfied by old data.
  while (other->read(buf, sizeof buf).bytes > 0) {
  }
  // The other open keeps the device running, so the next byte still arrives and only the closed
  // file's event must stay silent.
  connection.reset();
  data.reset();
  ASSERT_TRUE(port_->send(a));
  ASSERT_TRUE(eventually([&] { return other->read(buf, sizeof buf).bytes == 1; }));
  EXPECT_FALSE(data.isSet());
}

// A box that stops taking data: once the buffers between are full, a write
// fails after its bound instead of hanging its caller for ever.
TEST_F(DriverTest, WriteToABoxThatStopsTakingDataFailsWithinItsBound) {
  plug();
  echo_ = false;
  auto f = open();
  stall_ = true;
  // Runs on a thread of its own, so that the test can time a write that may never return.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> chunk(65536, 0x55);
    IoResult r;
    // The assignment in the condition keeps the result of the failing write for the checks below.
    // The count ends the loop after 65536000 bytes if no write fails.
    for (int i = 0; i < 1000 && (r = f->write(chunk.data(), static_cast<uint32_t>(chunk.size()))).ok; ++i) {
    }
    return r;
  });
  // Taken before the stall ends, so a write that is freed by that does not count as returned in
  // time. The future of std::async waits in its destructor, which is why the stall must be over
  // before the assertion can leave the test.
  const bool returned = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stall_ = false;  // lets a hanging write finish, so the test can end
  ASSERT_TRUE(returned) << "the write hangs while the box takes nothing";
  const IoResult r = writer.get();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error == kErrorSemTimeout || r.error == kErrorDeviceNotConnected) << r.error;
}

TEST_F(DriverTest, Kind1AndClassAStandIns) {
  plug(0x0003, plat::dev::kClassB, "123456");
  auto b = open();
  ASSERT_TRUE(b);
  uint32_t serialInInput = 0;
  // This code returns the serial number in its input buffer; there is no output buffer at all.
  auto s = b->control(kIoctlKind1SerialNumber, &serialInInput, 4, nullptr, 0);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(serialInInput, 123456u);
  EXPECT_TRUE(b->control(kIoctlKind1Present, nullptr, 0, nullptr, 0).ok);
  plat::Event data(plat::Reset::Auto);
  ASSERT_TRUE(setEvent(*b, kIoctlKind1SetDataEvent, data.handle()).ok);
  // A null input with the length 4 withdraws the event, which frees it for the second box below.
  EXPECT_TRUE(b->control(kIoctlKind1SetDataEvent, nullptr, 4, nullptr, 0).ok) << "take back";
  EXPECT_FALSE(b->control(kIoctlPresent, nullptr, 0, nullptr, 0).ok) << "kind 2 code on kind 1";
  // The file is closed and the box unplugged before plug() replaces port_, so the next open can
  // only find the new box.
  b.reset();
  port_->unplug();

  plug(0x000D, plat::dev::kClassA, "00001234");
  auto a = open();
  ASSERT_TRUE(a);
  uint32_t sn = 0;
  ASSERT_TRUE(a->control(kIoctlSerialNumber, nullptr, 0, &sn, 4).ok);
  EXPECT_EQ(sn, 1234u);
  uint32_t one = 1;
  // The reader control that the other tests use is refused for this class, while the data event
  // and the echo work as usual.
  EXPECT_FALSE(a->control(kIoctlReaderControl, &one, 4, nullptr, 0).ok);
  ASSERT_TRUE(setEvent(*a, kIoctlSetDataEvent, data.handle()).ok);
  uint8_t frame[] = {1, 0, 1, 0, 0xFE, 0x10, 2};
  ASSERT_TRUE(a->write(frame, sizeof frame).ok);
  ASSERT_TRUE(data.wait(3000));
  uint8_t buf[16];
  EXPECT_EQ(a->read(buf, sizeof buf).bytes, sizeof frame);
}

TEST_F(DriverTest, BootPortSendsTheBlockAndFetchesTheAnswer) {
  uint32_t err = 0;
  // Must fail while no box is plugged in, which shows that the name alone does not make the port
  // exist.
  EXPECT_FALSE(createFile("\\\\.\\KvBootPort", &err));
  EXPECT_EQ(err, kErrorFileNotFound);
  // The loader answers every block with a fixed 17-byte answer.
  std::vector<uint8_t> answer(17, 0);
  answer[13] = 2;
  answer[16] = 1;
  // Built by hand instead of through plug(), because this box gives a fixed answer rather than an
  // echo.
  port_ = std::make_unique<boxsim::UsbPort>(
      dir(), plat::dev::SimDescriptor{plat::dev::makerVendorId(), 0xF009, "", ""},
      [&](std::span<const uint8_t> b) {
        {
          std::lock_guard<std::mutex> lock(m_);
          fromPc_.emplace_back(b.begin(), b.end());
        }
        port_->send(answer);
      });
  ASSERT_TRUE(port_->plug());
  // Spelled in lower case, unlike above, and it must open all the same.
  auto boot = createFile("\\\\.\\kvbootport", &err);
  ASSERT_TRUE(boot) << err;

  plat::Event data(plat::Reset::Auto);
  std::vector<uint8_t> block(kBootBlockSize, 0);
  const uint8_t head[] = {0xAA, 0x55, 0x00, 0x00, 0x05, 0x00, 0x37, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x01};
  std::memcpy(block.data(), head, sizeof head);
  uint32_t h = data.handle();
  // The event handle travels in the last four bytes of the block instead of through a control code
  // of its own.
  std::memcpy(block.data() + kBootBlockSize - 4, &h, 4);
  uint32_t sent = 0;
  // One byte short of a full block is refused, even though the bytes meant for the box are all
  // there.
  EXPECT_FALSE(boot->control(kIoctlBootSendBlock, block.data(), kBootBlockSize - 1, &sent, 4).ok);
  auto s = boot->control(kIoctlBootSendBlock, block.data(), kBootBlockSize, &sent, 4);
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_TRUE(data.wait(3000)) << "the handle in the block is signalled";
  {
    std::lock_guard<std::mutex> lock(m_);
    // One transfer in total, so the refused short block never reached the box.
    ASSERT_EQ(fromPc_.size(), 1u);
    // The 13 bytes have the indexes 0 to 12, so L is 5 here. The zeros behind them and the handle
    // stay on the PC.
    EXPECT_EQ(fromPc_[0], std::vector<uint8_t>(head, head + sizeof head)) << "bytes 0 ... 7+L";
  }
  uint16_t flag = 1;
  std::vector<uint8_t> out(kBootBlockSize);
  auto r = boot->control(kIoctlBootFetchAnswer, &flag, 2, out.data(), kBootBlockSize);
  ASSERT_TRUE(r.ok);
  // The buffer has room for a whole block, so the count is what tells the length of the answer, 17
  // bytes.
  ASSERT_EQ(r.bytes, answer.size());
  out.resize(r.bytes);
  EXPECT_EQ(out, answer);
}

}  // namespace
