// The plain termios path: a Port on a pty slave, the box on the master.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial.h"
#include "serial_fixture.h"

namespace ps = plat::serial;
using namespace serial_test;

namespace {

// The box end holds a reference to sink_ and reports into it, so line_ is declared last: members
// are destroyed in reverse order, and the line goes before the sink and the folder.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    line_ = boxsim::SerialLine::servePty(sink_, &error);
    ASSERT_TRUE(line_) << error;
    // COM4 becomes a symlink to the pty's slave path in the folder TempDir names in the
    // environment, which is how open(4) finds it.
    dir_.link("COM4", line_->path());
  }
  TempDir dir_;
  RecordingSink sink_;
  std::unique_ptr<boxsim::SerialLine> line_;
};

}  // namespace

TEST_F(PtyPort, DataAndSettingsTravelOverTermios) {
  ps::Port pc;
  ps::Result r = pc.open(4);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(pc.kind(), ps::Kind::Tty);
  EXPECT_GE(pc.nativeHandle(), 0);  // the tty's descriptor, for a caller that drives it itself
  ASSERT_TRUE(pc.configure(ps::LineSettings{57600}).ok());
  EXPECT_EQ(pc.settings(), ps::LineSettings{57600});
  ASSERT_TRUE(sink_.waitFor("baud 57600 bits 8"));
  // A pty has no modem lines; the calls still succeed.
  EXPECT_TRUE(pc.setDtr(true).ok());
  EXPECT_TRUE(pc.setRts(false).ok());

  // The 3000 bytes run through all 256 values more than eleven times, so a control character that
  // a cooked terminal would act on or translate shows up as a difference.
  std::vector<uint8_t> toBox(3000);
  for (size_t i = 0; i < toBox.size(); ++i) toBox[i] = static_cast<uint8_t>(i);  // includes 0x03, 0x0D, 0x11
  ASSERT_TRUE(pc.write(toBox.data(), toBox.size()).ok());
  EXPECT_EQ(sink_.waitBytes(toBox.size()), toBox);

  // Line feed, carriage return, XON, XOFF, DEL and 0xFF: the same check for the input direction,
  // where termios could rewrite or swallow them.
  const uint8_t answer[] = {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
  line_->send(answer, sizeof answer);
  // No interval and no per-byte share, just a flat 2000 ms limit, so a lost byte fails the test
  // instead of hanging it.
  ASSERT_TRUE(pc.setTimeouts(ps::Timeouts{0, 0, 2000}).ok());
  std::vector<uint8_t> got(sizeof answer);
  r = pc.read(got.data(), got.size());
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(got, std::vector<uint8_t>(answer, answer + sizeof answer));
}

TEST_F(PtyPort, SecondOpenerIsRefused) {
  ps::Port first, second;
  ASSERT_TRUE(first.open(4).ok());
  EXPECT_EQ(second.open(4).error, ps::Error::Busy);
  first.close();
  EXPECT_TRUE(second.open(4).ok());
}

TEST_F(PtyPort, BoxGoingAwayEndsABlockedRead) {
  ps::Port pc;
  ASSERT_TRUE(pc.open(4).ok());
  // Destroys the box end while the main thread sits in read. The main thread leaves line_ alone
  // until the join, and the fixture later destroys an empty pointer.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line_.reset();
  });
  uint8_t buf[4];
  auto t0 = std::chrono::steady_clock::now();
  ps::Result r = pc.read(buf, sizeof buf);
  killer.join();
  EXPECT_EQ(r.error, ps::Error::Closed) << r.text;
  EXPECT_LT(msSince(t0), 5000);
}

TEST_F(PtyPort, PcClosingIsSeenByTheBox) {
  {
    // The inner scope makes the Port's destructor do the closing. Waiting for "connect" first
    // ensures that the disconnect ends a session the box has seen.
    ps::Port pc;
    ASSERT_TRUE(pc.open(4).ok());
    const uint8_t b = 0x55;
    ASSERT_TRUE(pc.write(&b, 1).ok());
    ASSERT_TRUE(sink_.waitFor("connect"));
  }
  EXPECT_TRUE(sink_.waitFor("disconnect"));
}
