// A PC's Port on COMn reaching the simulator's end of a virtual serial line
// through the comports folder.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial.h"
#include "serial_fixture.h"

namespace ps = plat::serial;
using namespace serial_test;

namespace {

class VirtualPort : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    line_ = boxsim::SerialLine::serveVirtual((dir_.path() / "box.sock").string(), sink_, &error);
    ASSERT_TRUE(line_) << error;
    dir_.link("COM3", line_->path());
  }

  // Opens COM3 at 115200 8N1.
  void openPc(ps::Port& port) {
    ps::Result r = port.open(3);
    ASSERT_TRUE(r.ok()) << r.text;
    ASSERT_TRUE(port.configure(ps::LineSettings{115200}).ok());
    ASSERT_TRUE(sink_.waitFor("baud 115200 bits 8"));
  }

  TempDir dir_;
  RecordingSink sink_;
  std::unique_ptr<boxsim::SerialLine> line_;
};

std::vector<uint8_t> readExactly(ps::Port& port, size_t n) {
  std::vector<uint8_t> got(n);
  ps::Result r = port.read(got.data(), n);
  EXPECT_TRUE(r.ok()) << r.text;
  got.resize(r.count);
  return got;
}

}  // namespace

TEST_F(VirtualPort, DataTravelsBothWays) {
  ps::Port pc;
  openPc(pc);
  EXPECT_EQ(pc.kind(), ps::Kind::Virtual);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{20, 1, 2000}).ok());

  std::vector<uint8_t> toBox(6000);
  for (size_t i = 0; i < toBox.size(); ++i) toBox[i] = static_cast<uint8_t>(i * 7);
  ps::Result w = pc.write(toBox.data(), toBox.size());
  ASSERT_TRUE(w.ok()) << w.text;
  EXPECT_EQ(w.count, toBox.size());
  EXPECT_EQ(sink_.waitBytes(toBox.size()), toBox);

  const uint8_t answer[] = {0x06, 0x05, 0x03, 0x01, 0x02, 0x03, 0xFA};
  line_->send(answer, sizeof answer);
  EXPECT_EQ(readExactly(pc, sizeof answer), std::vector<uint8_t>(answer, answer + sizeof answer));
}

TEST_F(VirtualPort, BoxSeesLinesSettingsAndBreakInOrder) {
  ps::Port pc;
  openPc(pc);
  // The bootstrap reset: both lines up, RTS released, then DTR.
  ASSERT_TRUE(pc.setDtr(true).ok());
  ASSERT_TRUE(pc.setRts(true).ok());
  ASSERT_TRUE(pc.setRts(false).ok());
  ASSERT_TRUE(pc.setBreak(true).ok());
  ASSERT_TRUE(pc.setBreak(false).ok());
  ASSERT_TRUE(pc.configure(ps::LineSettings{9600, 7, ps::Parity::Even, ps::StopBits::Two}).ok());
  ASSERT_TRUE(pc.setDtr(false).ok());
  ASSERT_TRUE(sink_.waitFor("lines dtr=0 rts=0"));

  std::vector<std::string> expected = {"connect",        "baud 115200 bits 8", "lines dtr=1 rts=0",
                                       "lines dtr=1 rts=1", "lines dtr=1 rts=0", "break on",
                                       "break off",      "baud 9600 bits 7",   "lines dtr=0 rts=0"};
  EXPECT_EQ(sink_.events(), expected);
  EXPECT_EQ(line_->pcSettings(), (ps::LineSettings{9600, 7, ps::Parity::Even, ps::StopBits::Two}));
  EXPECT_EQ(pc.settings(), line_->pcSettings());
}

TEST_F(VirtualPort, SecondOpenerIsRefusedUntilTheFirstCloses) {
  ps::Port first;
  openPc(first);
  ps::Port second;
  ps::Result r = second.open(3);
  EXPECT_EQ(r.error, ps::Error::Busy) << r.text;
  EXPECT_FALSE(second.isOpen());

  first.close();
  ASSERT_TRUE(sink_.waitFor("disconnect"));
  r = second.open(3);
  EXPECT_TRUE(r.ok()) << r.text;
}

TEST_F(VirtualPort, MissingPortsAreNotFound) {
  ps::Port pc;
  dir_.link("COM5", (dir_.path() / "nothing.sock").string());  // dangling entry
  EXPECT_EQ(pc.open(5).error, ps::Error::NotFound);
  EXPECT_EQ(pc.open(0).error, ps::Error::BadArgument);
  line_.reset();  // socket file gone with the server
  EXPECT_EQ(pc.open(3).error, ps::Error::NotFound);
}

TEST_F(VirtualPort, ReadTimeoutsBehaveLikeTheWindowsOnes) {
  ps::Port pc;
  openPc(pc);
  uint8_t buf[16];

  // Return at once with what is there.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{ps::kMaxDword, 0, 0}).ok());
  auto t0 = std::chrono::steady_clock::now();
  ps::Result r = pc.read(buf, sizeof buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0u);
  EXPECT_LT(msSince(t0), 100);

  // Total time-out: 10 ms per byte + 100 ms, nothing comes.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 10, 100}).ok());
  t0 = std::chrono::steady_clock::now();
  r = pc.read(buf, 10);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(msSince(t0), 195);
  EXPECT_LT(msSince(t0), 1500);

  // Interval time-out ends a read once bytes stop coming, long before the total.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{50, 0, 5000}).ok());
  const uint8_t three[] = {1, 2, 3};
  line_->send(three, 3);
  t0 = std::chrono::steady_clock::now();
  r = pc.read(buf, sizeof buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 3u);
  EXPECT_LT(msSince(t0), 2000);

  // First-byte mode: wait up to the constant for any byte, then return.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{ps::kMaxDword, ps::kMaxDword, 3000}).ok());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line_->send(three, 1);
  });
  t0 = std::chrono::steady_clock::now();
  r = pc.read(buf, sizeof buf);
  later.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 1u);
  EXPECT_LT(msSince(t0), 2500);
}

TEST_F(VirtualPort, PurgeDropsWhatWasReceived) {
  ps::Port pc;
  openPc(pc);
  const uint8_t junk[] = {9, 9, 9, 9};
  line_->send(junk, sizeof junk);
  ASSERT_TRUE(line_->waitSent(2000));
  for (int i = 0; i < 100 && pc.inQueue() < sizeof junk; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pc.inQueue(), sizeof junk);
  ASSERT_TRUE(pc.purge(ps::kPurgeRx | ps::kPurgeTx).ok());
  EXPECT_EQ(pc.inQueue(), 0u);
  const uint8_t fresh[] = {0xAA};
  line_->send(fresh, 1);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 2000}).ok());
  EXPECT_EQ(readExactly(pc, 1), std::vector<uint8_t>{0xAA});
}

TEST_F(VirtualPort, CommEventReportsNewBytesOnceAndCancels) {
  ps::Port pc;
  openPc(pc);
  ps::Result r = pc.waitEvent(ps::kEvRxChar, 50);
  EXPECT_EQ(r.error, ps::Error::Timeout);

  const uint8_t one[] = {0x42};
  line_->send(one, 1);
  r = pc.waitEvent(ps::kEvRxChar, 2000);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.events, ps::kEvRxChar);
  // The byte is still unread, but it was reported: no second event for it.
  EXPECT_EQ(pc.waitEvent(ps::kEvRxChar, 50).error, ps::Error::Timeout);
  EXPECT_EQ(pc.inQueue(), 1u);

  // An exit event set by another thread ends the wait.
  plat::Event exit(plat::Reset::Manual);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exit.set();
  });
  auto t0 = std::chrono::steady_clock::now();
  r = pc.waitEvent(ps::kEvRxChar, plat::kInfinite, &exit);
  stopper.join();
  EXPECT_EQ(r.error, ps::Error::Cancelled);
  EXPECT_LT(msSince(t0), 2000);

  // The same exit event ends a read at once.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{}).ok());
  uint8_t buf[8];
  r = pc.read(buf, sizeof buf, &exit);
  EXPECT_EQ(r.error, ps::Error::Cancelled);
  EXPECT_EQ(r.count, 1u);  // the byte that was there
}

TEST_F(VirtualPort, TxEmptyFollowsAWrite) {
  ps::Port pc;
  openPc(pc);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(pc.write(bytes, 3).ok());
  ps::Result r = pc.waitEvent(ps::kEvTxEmpty, 2000);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.events, ps::kEvTxEmpty);
  EXPECT_EQ(pc.waitEvent(ps::kEvTxEmpty, 30).error, ps::Error::Timeout);
  EXPECT_GT(pc.outFree(), 0u);
}

TEST_F(VirtualPort, UnplugEndsABlockedReadAndLaterWrites) {
  ps::Port pc;
  openPc(pc);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{}).ok());  // no time-out at all
  std::thread unplugger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line_->unplug();
  });
  uint8_t buf[4];
  auto t0 = std::chrono::steady_clock::now();
  ps::Result r = pc.read(buf, sizeof buf);
  unplugger.join();
  EXPECT_EQ(r.error, ps::Error::Closed) << r.text;
  EXPECT_LT(msSince(t0), 3000);
  EXPECT_EQ(pc.waitEvent(ps::kEvRxChar, 1000).error, ps::Error::Closed);
  ps::ModemStatus modem;
  ASSERT_TRUE(pc.modemStatus(&modem).ok());
  EXPECT_FALSE(modem.cd);
}

TEST_F(VirtualPort, CloseFromAnotherThreadWakesARead) {
  ps::Port pc;
  openPc(pc);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pc.close();
  });
  uint8_t buf[4];
  ps::Result r = pc.read(buf, sizeof buf);
  closer.join();
  EXPECT_EQ(r.error, ps::Error::Closed);
  EXPECT_FALSE(pc.isOpen());
  EXPECT_EQ(pc.write(buf, 1).error, ps::Error::Closed);
}

TEST_F(VirtualPort, BoxBytesAreNotFasterThanTheLine) {
  ps::Port pc;
  openPc(pc);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 10000}).ok());
  std::vector<uint8_t> block(2304, 0x55);  // 200 ms at 115200 baud, 10 bits a byte
  auto t0 = std::chrono::steady_clock::now();
  line_->send(block.data(), block.size());
  EXPECT_EQ(readExactly(pc, block.size()).size(), block.size());
  EXPECT_GE(msSince(t0), 180);  // one 10 ms burst of slack
}

TEST_F(VirtualPort, SpeedMismatchGarblesBothWays) {
  ps::Port pc;
  openPc(pc);
  line_->setBoxBaud(9600);
  const uint8_t hello[] = {0xC2};
  ASSERT_TRUE(pc.write(hello, 1).ok());
  std::vector<uint8_t> seen = sink_.waitBytes(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], 0xC2);

  line_->send(hello, 1);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 2000}).ok());
  std::vector<uint8_t> got = readExactly(pc, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0], 0xC2);

  // Matching speeds: clean again.
  ASSERT_TRUE(pc.configure(ps::LineSettings{9600}).ok());
  ASSERT_TRUE(sink_.waitFor("baud 9600 bits 8"));
  line_->send(hello, 1);
  EXPECT_EQ(readExactly(pc, 1), std::vector<uint8_t>{0xC2});
}

TEST_F(VirtualPort, FaultsCorruptDropInjectAndSilence) {
  ps::Port pc;
  openPc(pc);
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 2000}).ok());
  const uint8_t block[] = {0x05, 0x01, 0x10, 0xF0};

  line_->corruptNext(boxsim::Direction::ToPc, 0x01);
  line_->send(block, sizeof block);
  EXPECT_EQ(readExactly(pc, 4), (std::vector<uint8_t>{0x04, 0x01, 0x10, 0xF0}));

  line_->dropNext(boxsim::Direction::ToPc, 2);
  line_->send(block, sizeof block);
  line_->injectNoise(boxsim::Direction::ToPc, {0xEE});
  EXPECT_EQ(readExactly(pc, 3), (std::vector<uint8_t>{0x10, 0xF0, 0xEE}));

  line_->setSilent(boxsim::Direction::ToPc, true);
  line_->send(block, sizeof block);
  ASSERT_TRUE(line_->waitSent(2000));
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 100}).ok());
  uint8_t buf[4];
  EXPECT_EQ(pc.read(buf, 4).count, 0u);

  // Towards the box: a corrupted byte and noise before the next data.
  line_->clearFaults();
  line_->corruptNext(boxsim::Direction::ToBox, 0x80);
  line_->injectNoise(boxsim::Direction::ToBox, {0x00});
  ASSERT_EQ(sink_.waitBytes(1), std::vector<uint8_t>{0x00});  // the noise is in before the data
  ASSERT_TRUE(pc.write(block, 2).ok());
  EXPECT_EQ(sink_.waitBytes(3), (std::vector<uint8_t>{0x00, 0x85, 0x01}));
}

TEST_F(VirtualPort, ComportsEntriesAreListedAndResolved) {
  dir_.link("COM12", line_->path());
  dir_.link("COMX", line_->path());                                // not a port name
  dir_.link("COM7", (dir_.path() / "gone.sock").string());         // dangling
  std::vector<ps::PortInfo> ports = ps::listPorts();
  std::vector<unsigned> ours;
  for (const auto& p : ports) {
    if (p.kind == ps::Kind::Virtual) ours.push_back(p.number);
  }
  EXPECT_EQ(ours, (std::vector<unsigned>{3, 12}));
  for (const auto& p : ports) EXPECT_NE(p.number, 7u);
  EXPECT_EQ(ps::resolve(3), std::filesystem::canonical(line_->path()).string());
  EXPECT_EQ(ps::resolve(9), "/dev/ttyS8");
  EXPECT_EQ(ps::resolve(0), "");
}

// The output queue holds what the line has not carried yet, in bytes, as a
// UART's would: a caller pacing itself by it (at most a few hundred bytes
// in flight) gets the line rate, not the socket's bursts.
TEST_F(VirtualPort, OutputQueueDrainsAtTheLineRate) {
  ps::Port pc;
  openPc(pc);
  ASSERT_TRUE(pc.setQueueSizes(0x8800, 280).ok());
  EXPECT_EQ(pc.outQueue(), 0u);
  std::vector<uint8_t> bytes(1152, 0x55);  // 100 ms at 115200 8N1
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pc.write(bytes.data(), bytes.size()).ok());
  const size_t justAfter = pc.outQueue();
  const auto writeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(justAfter + static_cast<size_t>(writeMs + 1) * 12, bytes.size());
  EXPECT_EQ(pc.outFree(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(pc.outQueue(), justAfter);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(pc.outQueue(), 0u);
  EXPECT_EQ(pc.outFree(), 280u);
  EXPECT_EQ(pc.nativeHandle(), -1);  // no tty behind a virtual port
}

// The box end sets the modem lines; the PC sees them (a carrier that comes
// and goes), also when they were set before the PC opened the port.
TEST_F(VirtualPort, ModemLinesComeFromTheBoxEnd) {
  ASSERT_TRUE(line_->setModem(ps::ModemStatus{true, true, false, false}));
  ps::Port pc;
  openPc(pc);
  ps::ModemStatus s;
  ASSERT_TRUE(pc.modemStatus(&s).ok());
  EXPECT_FALSE(s.cd);
  EXPECT_TRUE(s.cts);
  ASSERT_TRUE(line_->setModem(ps::ModemStatus{true, true, true, true}));
  for (int i = 0; i < 200 && !s.cd; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pc.modemStatus(&s).ok());
  }
  EXPECT_TRUE(s.cd);
  EXPECT_TRUE(s.ring);
}
