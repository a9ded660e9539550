// The package protocol through QZN4quo_.so and the simulated box, both ways:
// numbering, acknowledgements, repair of damaged, repeated, half and lost
// packages, noise, the input flow bytes, and the box's compact CAN frames.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>

#include <mutex>

#include "support/QuzarSerialFixture.h"

namespace {

using namespace quzartest;

// An object the box sends: group 0xF0 (passed through unchanged), a running
// index in its payload.
Bytes indexed(uint32_t i, size_t length = 16) {
  Bytes o(length, static_cast<uint8_t>(i * 7));
  o[0] = static_cast<uint8_t>(length);
  o[1] = QZ_GID_KLine;
  o[2] = QZ_OID_KLineRxDataInd;
  o[3] = static_cast<uint8_t>(i);
  o[4] = static_cast<uint8_t>(i >> 8);
  return o;
}

class QuzarProtocolTest : public QuzarSerialTest {
 protected:
  // One request and its answer: the box has taken the start of the
  // numbering before it sends on its own.
  void syncWithBox() {
    ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
    ASSERT_EQ(readObjects(1).size(), 1u);
  }

  // Opens, then lets the box's firmware record what it gets.
  void openRecording(boxsim::QuzarSerialBoxConfig config = {}) {
    startBox(config);
    ASSERT_EQ(open(), "");
    syncWithBox();
    box_->setFirmware([this](const Bytes& o) {
      std::lock_guard<std::mutex> lock(mu_);
      atBox_.push_back(o);
    });
  }

  std::vector<Bytes> atBox() {
    std::lock_guard<std::mutex> lock(mu_);
    return atBox_;
  }
  bool boxHas(size_t n) {
    return waitFor([&] { return atBox().size() >= n; });
  }

  void boxSends(uint32_t from, uint32_t count, size_t length = 16) {
    for (uint32_t i = from; i < from + count; ++i) box_->sendObject(indexed(i, length));
  }
  static std::vector<Bytes> expected(uint32_t from, uint32_t count, size_t length = 16) {
    std::vector<Bytes> v;
    for (uint32_t i = from; i < from + count; ++i) v.push_back(indexed(i, length));
    return v;
  }

  std::mutex mu_;
  std::vector<Bytes> atBox_;
};

TEST_F(QuzarProtocolTest, BothWaysNumbersWrapAndEvery32PackagesAreAcknowledged) {
  openRecording();
  boxSends(0, 100);
  EXPECT_EQ(readObjects(100), expected(0, 100));
  EXPECT_TRUE(waitFor([&] { return box_->packages()->acksFromPc() == 3; }));

  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(api().write(indexed(i).data()), QZ_OK) << i;
  ASSERT_TRUE(boxHas(100));
  EXPECT_EQ(atBox(), expected(0, 100));
  EXPECT_EQ(box_->packages()->resendRequestsSent(), 0u);
}

TEST_F(QuzarProtocolTest, CorruptedPackageIsRepairedByNakAndResend) {
  openRecording();
  box_->packages()->corruptNextToPc();
  boxSends(0, 5);
  EXPECT_EQ(readObjects(5), expected(0, 5));
  EXPECT_GE(box_->packages()->resendRequestsTaken(), 1u);
  EXPECT_TRUE(readObjects(1, 200).empty());  // nothing twice
}

TEST_F(QuzarProtocolTest, RepeatedPackageIsDeliveredOnce) {
  openRecording();
  boxSends(0, 2);
  ASSERT_EQ(readObjects(2).size(), 2u);
  box_->packages()->repeatNextToPc();
  boxSends(2, 3);
  EXPECT_EQ(readObjects(3), expected(2, 3));
  EXPECT_TRUE(readObjects(1, 200).empty());
}

TEST_F(QuzarProtocolTest, FiveChecksumErrorsGiveExactlyOneGeneralErrorIndication) {
  openRecording();
  box_->packages()->corruptToPc(5);
  boxSends(0, 1);
  auto got = readObjects(2, 8000);
  ASSERT_EQ(got.size(), 2u);
  const std::string text = "QZ-DLL: serial receive package - repeatedly error can not be solved";
  EXPECT_EQ(got[0][0], 4 + text.size());
  EXPECT_EQ(got[0][1], QZ_GID_Glob);
  EXPECT_EQ(got[0][2], QZ_OID_GeneralErrorInd);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[0][3])), text);
  EXPECT_EQ(got[1], indexed(0));  // the sixth try came through
  EXPECT_TRUE(readObjects(1, 200).empty());
}

TEST_F(QuzarProtocolTest, HalfAPackageThenSilenceIsAskedForAgain) {
  openRecording();
  box_->packages()->halfNextToPc();
  boxSends(0, 1);
  EXPECT_EQ(readObjects(1), expected(0, 1));
  boxSends(1, 2);
  EXPECT_EQ(readObjects(2), expected(1, 2));
}

// A package of the library lost on the way: the box asks for it again, the
// library sends it again, nothing is lost or doubled while every write
// returned 0.
TEST_F(QuzarProtocolTest, PackageLostOnTheWayToTheBoxIsSentAgain) {
  openRecording();
  box_->packages()->loseNextFromPc();
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(api().write(indexed(i).data()), QZ_OK);
  ASSERT_TRUE(boxHas(10));
  EXPECT_EQ(atBox(), expected(0, 10));
  EXPECT_GE(box_->packages()->resendRequestsSent(), 1u);

  // Bytes damaged on the line towards the box: the same repair.
  box_->line()->corruptNext(boxsim::Direction::ToBox, 0x04);
  for (uint32_t i = 10; i < 20; ++i) ASSERT_EQ(api().write(indexed(i).data()), QZ_OK);
  ASSERT_TRUE(boxHas(20));
  EXPECT_EQ(atBox(), expected(0, 20));
}

TEST_F(QuzarProtocolTest, NoiseAndHostileBytesOnTheLineLoseNothing) {
  openRecording();
  boxSends(0, 3);
  ASSERT_EQ(readObjects(3).size(), 3u);
  // Stray bytes, a package with a length below 2, one with a length far
  // beyond what follows, then the next package.
  box_->line()->injectNoise(boxsim::Direction::ToPc, {0x05, 0x33, 0x07, 0x03, 0x01, 0x00, 0x03, 0xF0, 0x01});
  boxSends(3, 5);
  EXPECT_EQ(readObjects(5, 8000), expected(3, 5));
  EXPECT_TRUE(readObjects(1, 300).empty());
}

// The PC does not read: the input queue passes its high mark, the library
// sends 0x60 once and the box stops; reading brings it below the low mark,
// 0x61 once, and every object arrives in order.
TEST_F(QuzarProtocolTest, FloodWhileNotReadingIsThrottledAndLosesNothing) {
  setting("COMspeed", "921600");
  openRecording();
  constexpr uint32_t kCount = 520;  // 520 packages of 66 bytes: past the high mark
  boxSends(0, kCount, 64);
  ASSERT_TRUE(waitFor([&] { return box_->packages()->stops() >= 1; }, 10000));
  EXPECT_TRUE(box_->packages()->stopped());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(box_->packages()->queuedObjects(), 0u);  // the box holds the rest
  EXPECT_EQ(readObjects(kCount, 20000), expected(0, kCount, 64));
  EXPECT_EQ(box_->packages()->stops(), 1u);
  EXPECT_EQ(box_->packages()->resumes(), 1u);
}

// Compact CAN frames become CAN layer 2 indications; a data length of 9-15
// fills only the 8 data bytes.
TEST_F(QuzarProtocolTest, CompactCanFramesBecomeIndications) {
  openRecording();
  box_->sendObject({12, 0x10, 0x7E, 0x8F, 1, 2, 3, 4, 5, 6, 7, 8});
  box_->sendObject({5, 0x20, 0x18, 0xDA});  // short: what is missing reads as 0
  auto got = readObjects(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{18, 3, 25, 0, 0, 0x0F, 0x7E, 0x80, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(got[1], (Bytes{18, 3, 25, 0, 0, 0, 0x18, 0xDA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The firmware's received frames travel as compact frames and come out as
// indications (the CAN frames of the vehicle bus reach the client).
TEST_F(QuzarProtocolTest, FirmwareFramesArriveAsIndications) {
  startBox();
  ASSERT_EQ(open(), "");
  syncWithBox();
  box_->firmware().flood(40);
  auto got = readObjects(40);
  ASSERT_EQ(got.size(), 40u);
  for (const Bytes& o : got) {
    EXPECT_EQ(o[0], 18);
    EXPECT_EQ(o[2], QZ_OID_CanL2RxObjectInd);
  }
}

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Close while the box floods and the client reads nothing: no hang, and the
// library's threads (its two protocol threads and the port's reader) have
// ended when the close returns; then the library unloads.
TEST_F(QuzarProtocolTest, CloseDuringAFloodJoinsTheThreadsAndUnloads) {
  startBox();
  api();
  const size_t before = threadCount();
  ASSERT_EQ(open(), "");
  syncWithBox();
  EXPECT_GE(threadCount(), before + 3);
  boxSends(0, 400, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close();
  EXPECT_EQ(threadCount(), before);
  api_->setEvent(-1);
  api_.reset();  // dlclose
}

// One run over a pty (a real tty to the library): objects both ways and the
// port handle is the tty's descriptor.
TEST_F(QuzarSerialTest, OverAPty) {
  box_ = std::make_unique<boxsim::QuzarSerialBox>();
  std::string error;
  ASSERT_TRUE(box_->servePty(&error)) << error;
  fs::create_symlink(box_->path(), dir_.path() / "comports" / "COM7");
  ASSERT_EQ(open(), "");
  ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
  auto conf = readObjects(1);
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0][2], QZ_OID_CanL2GetChannelInfoConf);
  for (uint32_t i = 0; i < 40; ++i) box_->sendObject(indexed(i));
  std::vector<Bytes> want;
  for (uint32_t i = 0; i < 40; ++i) want.push_back(indexed(i));
  EXPECT_EQ(readObjects(40), want);

  ASSERT_EQ(api().write(object(QZ_GID_Driver, QZ_OID_DriverGetPortHandleReq).data()), QZ_OK);
  auto handle = readObjects(1);
  ASSERT_EQ(handle.size(), 1u);
  ASSERT_EQ(handle[0].size(), 7u);
  const int32_t fd = static_cast<int32_t>(handle[0][3] | handle[0][4] << 8 | handle[0][5] << 16 | handle[0][6] << 24);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);  // a live descriptor of this process
}

}  // namespace
