// The simulated Quzar firmware behind a recording sink, on its own CAN bus
// and K-line, and the USB framing of its objects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quzar/quzar_firmware.h"
#include "quzar/quzar_usb_framing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using boxsim::quzar::QuzarFirmware;

// Collects what the firmware sends, object by object.
struct Recorder {
  // Guards objects, which the sink fills while a test may be waiting in await().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> objects;
  void operator()(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mu);
    // One delivery may hold several objects back to back, each starting with its own length. With
    // 4 at index 0 and 5 at index 4, a 9-byte delivery gives two objects. A length of 0 ends the
    // walk, which would otherwise stay on the spot.
    for (size_t at = 0; at < bytes.size() && bytes[at] != 0; at += bytes[at])
      objects.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + bytes[at]));
    cv.notify_all();
  }
  // The first object of group/oid, waiting up to a second for it.
  Bytes await(uint8_t group, uint8_t oid) {
    // An object that came before the call is found at once, since the predicate is checked before
    // waiting. Matches stay in the list, so a second call for the same pair returns the same first
    // object unless objects is cleared. With no match in two seconds the result is empty.
    std::unique_lock<std::mutex> lock(mu);
    Bytes found;
    cv.wait_for(lock, std::chrono::seconds(2), [&] {
      for (auto& o : objects)
        if (o[1] == group && o[2] == oid) {
          found = o;
          return true;
        }
      return false;
    });
    return found;
  }
};

// A unit on the CAN bus that answers every frame on 0x7E0 with 0x7E8.
struct EchoUnit : boxsim::can::CanNode {
  // The bus is given a plain pointer to this unit, so the destructor has to detach it. The shared
  // pointer keeps the bus alive until then.
  explicit EchoUnit(std::shared_ptr<boxsim::can::CanBus> b) : bus(std::move(b)) { bus->attach(this); }
  ~EchoUnit() override { bus->detach(this); }
  void onCanFrame(const boxsim::can::CanFrame& f) override {
    // Other identifiers are ignored, its own 0x7E8 among them, so an answer cannot set off another
    // one.
    if (f.id != 0x7E0) return;
    // The copy keeps length and remaining data; only the identifier and first byte change, so 0x01
    // comes back as 0x41.
    auto answer = f;
    answer.id = 0x7E8;
    answer.data[0] = static_cast<uint8_t>(f.data[0] + 0x40);
    bus->transmit(this, answer);
  }
  std::shared_ptr<boxsim::can::CanBus> bus;
};

// Member order matters: the buses exist before the firmware that takes them, and rec is destroyed
// after fw, whose sink refers to it.
class QuzarFirmwareTest : public ::testing::Test {
 protected:
  std::shared_ptr<boxsim::can::CanBus> can = std::make_shared<boxsim::can::CanBus>("CAN1", 500000);
  std::shared_ptr<boxsim::line::LineBus> kline = std::make_shared<boxsim::line::LineBus>("K");
  Recorder rec;
  QuzarFirmware fw{{}, can, kline};
  void SetUp() override {
    fw.setSink([this](std::span<const uint8_t> b) { rec(b); });
  }
};

TEST_F(QuzarFirmwareTest, IdentificationIsThe64ByteHwSwInfoWithCode6) {
  const uint8_t query[] = {4, 0, 0, 0xFC};
  fw.receive(query);
  Bytes a = rec.await(0x40, 0);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a[0], 64);
  // Bytes 60 and 61 form a little-endian number, here 6 and 0.
  EXPECT_EQ(a[60] | (a[61] << 8), 6);
}

TEST_F(QuzarFirmwareTest, CanFramesGoOutAndAnswersComeBackAsRxObjectInd) {
  // Waiting for the answer makes sure this request is done before the first frame is sent. As with
  // the other requests here, the answer's oid is the request's plus one: 8 gives 9, 20 gives 21.
  fw.receive(Bytes{3, 3, 8});
  ASSERT_FALSE(rec.await(3, 9).empty());
  EchoUnit unit(can);
  boxsim::can::CanFrame f = boxsim::can::CanFrame::make(0x7E0, false, Bytes{0x01, 0x0C});
  // The receive indication and the transmit request share one layout, so the helper builds the
  // object and only the oid byte is replaced.
  Bytes tx = boxsim::quzar::rxObjectInd(f);
  tx[2] = 20;
  fw.receive(tx);
  Bytes conf = rec.await(3, 21);
  ASSERT_EQ(conf.size(), 5u);
  EXPECT_EQ(conf[4], 0);
  Bytes ind = rec.await(3, 25);
  ASSERT_EQ(ind.size(), 18u);
  boxsim::can::CanFrame back;
  // The oid is still 25 here, so frameFromTxObject has to decode by layout and not insist on the
  // transmit oid.
  Bytes asTx = ind;
  ASSERT_TRUE(boxsim::quzar::frameFromTxObject(asTx, &back));
  EXPECT_EQ(back.id, 0x7E8u);
  EXPECT_EQ(back.data[0], 0x41);
  // 29-bit identifiers survive the descriptor layout both ways.
  auto ext = boxsim::can::CanFrame::make(0x18DAF110, true, Bytes{1, 2, 3});
  ASSERT_TRUE(boxsim::quzar::frameFromTxObject(boxsim::quzar::rxObjectInd(ext), &back));
  EXPECT_TRUE(back.extended);
  EXPECT_EQ(back.id, 0x18DAF110u);
  EXPECT_EQ(back.len, 3);
}

TEST_F(QuzarFirmwareTest, KLineDataIndicationLengthIsRoundedUpToEven) {
  struct Node : boxsim::line::LineNode {
    void onTransmission(const boxsim::line::Transmission&) override {}
  } node;
  // transmit() needs a sending node; this one ignores what it hears.
  kline->attach(&node);
  for (size_t n : {3u, 4u}) {
    boxsim::line::Transmission t;
    t.bytes.assign(n, 0x55);
    kline->transmit(&node, t, 100);
    Bytes ind = rec.await(0xF0, 43);
    ASSERT_FALSE(ind.empty());
    // Before rounding the object takes 17 bytes plus the data: 3 bytes give 20, already even,
    // while 4 give 21 and so 22. Byte 9 keeps the true count, which tells data from padding.
    EXPECT_EQ(ind[0], n == 3 ? 20 : 22);
    EXPECT_EQ(ind[9], n);
    std::lock_guard<std::mutex> lock(rec.mu);
    // Without this the second round would find the first round's indication again.
    rec.objects.clear();
  }
  // The node ends with this test body while the bus lives on in the fixture.
  kline->detach(&node);
}

TEST_F(QuzarFirmwareTest, KLineRequestsThatCannotBeCarriedOut) {
  // A second five-baud initialisation while one runs: error 0x10 at once.
  Bytes fiveBaud = {17, 0xF0, 34, 0, 0x70, 0x17, 0x70, 0x17, 0x2C, 1, 0x2C, 1, 150, 0, 0x58, 2, 0x10};
  fw.receive(fiveBaud);
  fw.receive(fiveBaud);
  // await() takes the first 0xF0/35 object, so the refusal of the second request has to arrive
  // before any result of the first.
  Bytes busy = rec.await(0xF0, 35);
  EXPECT_EQ(busy, (Bytes{7, 0xF0, 35, 0, 0, 0, 0x10}));
  // A transmit block whose length does not match its byte count: error 1.
  fw.receive(Bytes{9, 0xF0, 28, 0, 2, 0, 0, 0x11, 0});
  EXPECT_EQ(rec.await(0xF0, 29), (Bytes{5, 0xF0, 29, 0, 1}));
}

TEST_F(QuzarFirmwareTest, AnswerNextReplacesOneAnswer) {
  // Group and oid name the request to be answered, not the answer; the bytes are delivered as
  // given.
  fw.answerNext(2, 2, Bytes{4, 2, 3, 'x'});
  fw.receive(Bytes{3, 2, 2});
  EXPECT_EQ(rec.await(2, 3), (Bytes{4, 2, 3, 'x'}));
}

TEST_F(QuzarFirmwareTest, BadObjectsGetAGeneralErrorIndication) {
  fw.receive(Bytes{3, 0x77, 2});
  fw.receive(Bytes{9, 3});  // claims more than it has
  // A fixed pause instead of await(), because the count must be exactly two and a surplus object
  // needs time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(rec.mu);
  ASSERT_EQ(rec.objects.size(), 2u);
  for (auto& o : rec.objects) EXPECT_EQ(o[2], 0xFF);
}

TEST(QuzarUsbFraming, PadsOddObjectsSplitsAndBatchesOnDemand) {
  std::vector<Bytes> transfers;
  int unplugs = 0;
  boxsim::quzar::UsbFraming framing([&](std::span<const uint8_t> t) { transfers.emplace_back(t.begin(), t.end()); },
                                    [&] { ++unplugs; });
  const Bytes odd = {5, 3, 21, 0, 0};
  // The transfer grows to 6 bytes with a trailing zero, but the length byte inside the object
  // stays 5.
  framing.out(odd);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0], (Bytes{5, 3, 21, 0, 0, 0}));
  transfers.clear();
  framing.splitNext();
  framing.out(Bytes{6, 0xFF, 4, 0, 1, 0});
  ASSERT_EQ(transfers.size(), 2u);
  // Only the sum is checked, so the framing may cut the object at any point.
  EXPECT_EQ(transfers[0].size() + transfers[1].size(), 6u);
  transfers.clear();
  // The three 4-byte objects are gathered and leave as a single transfer of 12 bytes.
  framing.batchNext(3);
  for (int i = 0; i < 3; ++i) framing.out(Bytes{4, 3, 29, uint8_t(i)});
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].size(), 12u);
  transfers.clear();
  // The transfer stops after 2 of the object's 4 bytes and the unplug callback runs once.
  framing.unplugMidNext();
  framing.out(Bytes{4, 3, 29, 9});
  EXPECT_EQ(unplugs, 1);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].size(), 2u);
}

}  // namespace
