// The object contract shared by both Quzar libraries, tested without a box:
// the dispatcher runs over a scripted transport.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quzar/Dispatcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte counts the whole object, its three header bytes included: object(3, 20, {9})
// gives {4, 3, 20, 9}. A payload above 252 bytes would overflow that byte.
Bytes object(uint8_t group, uint8_t oid, Bytes payload = {}) {
  Bytes o = {static_cast<uint8_t>(3 + payload.size()), group, oid};
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

// The port is at byte 3, the short name at 4 to 12 and the file name at 13 to 26. Longer text is
// cut, and text that fills its field has no terminating zero, which the parser has to cope with.
Bytes openRequest(uint8_t port, const std::string& shortName, const std::string& file = {}) {
  Bytes o(QZ_DRIVER_OPEN_REQ_LEN, 0);
  o[0] = QZ_DRIVER_OPEN_REQ_LEN;
  o[2] = QZ_OID_DriverOpenReq;
  o[3] = port;
  std::memcpy(o.data() + 4, shortName.data(), std::min<size_t>(shortName.size(), 9));
  std::memcpy(o.data() + 13, file.data(), std::min<size_t>(file.size(), 14));
  return o;
}

// An eventfd owned by the test; count() reads (and resets) its counter.
struct EventFd {
  // Non-blocking, so that count() gives 0 when nothing was signalled instead of hanging the test.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
  // Reading an eventfd returns the sum of all signals since the last read and sets it to zero, so
  // two signals before one call come back as 2, not as two separate events.
  uint64_t count() const {
    uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == sizeof v ? v : 0;
  }
};

// ---- SlotRing ------------------------------------------------------------

TEST(SlotRing, HoldsOneLessThanItsSlotsInOrderAndCopiesExactlyTheLength) {
  // One slot stays unused to tell a full ring from an empty one: four slots hold three objects,
  // and the fourth put is refused.
  qz::SlotRing<4> ring;
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes o = object(3, 20, {i});
    EXPECT_TRUE(ring.put(o.data()));
  }
  EXPECT_TRUE(ring.full());
  Bytes extra = object(3, 20, {9});
  EXPECT_FALSE(ring.put(extra.data()));
  for (uint8_t i = 0; i < 3; ++i) {
    uint8_t out[256];
    // The pattern shows how far take() writes. Each object is 4 bytes long, so out[4] must still
    // hold 0xEE afterwards.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out[3], i);
    EXPECT_EQ(out[4], 0xEE) << "copied past the object's length";
  }
  uint8_t out[256] = {0x55};
  EXPECT_FALSE(ring.take(out));
  EXPECT_EQ(out[0], 0x55);
}

TEST(SlotRing, OneProducerOneConsumerOnTwoThreadsLoseNothing) {
  // Static storage lets the producer lambda use the ring without capturing it.
  static qz::SlotRing<500> ring;
  constexpr uint32_t kCount = 200000;
  std::thread producer([] {
    for (uint32_t i = 0; i < kCount;) {
      uint8_t o[7] = {7, 3, 25};
      std::memcpy(o + 3, &i, 4);
      // The counter moves on only after a successful put, so a full ring makes the producer offer
      // the same value again. The reader can therefore demand every number exactly once and in
      // order.
      if (ring.put(o)) ++i;
      else std::this_thread::yield();
    }
  });
  uint32_t expected = 0;
  while (expected < kCount) {
    uint8_t out[256];
    if (!ring.take(out)) {
      std::this_thread::yield();
      continue;
    }
    uint32_t v;
    std::memcpy(&v, out + 3, 4);
    ASSERT_EQ(v, expected);
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
}

// ---- objects -------------------------------------------------------------

TEST(Objects, OpenRequestFieldsAreReadWithinTheirWidth) {
  // No terminators: a 9-character name must not run into the file name.
  Bytes full = openRequest(1, "ABCDEFGHI", "FILENAME.H86XY");
  qz::OpenRequest r = qz::parseOpenRequest(full.data());
  EXPECT_EQ(r.port, 1);
  EXPECT_EQ(r.shortName, "ABCDEFGHI");
  EXPECT_EQ(r.fileName, "FILENAME.H86XY");
  // A short object: fields beyond its length are empty, not read.
  Bytes shortReq = {6, 0, 2, 0, 'C', 'L'};
  // Length 6 covers only the two name characters at bytes 4 and 5. The file name would start at
  // byte 13, past the end, and so must come back empty.
  r = qz::parseOpenRequest(shortReq.data());
  EXPECT_EQ(r.shortName, "CL");
  EXPECT_EQ(r.fileName, "");
}

TEST(Objects, OpenConfTextIsCutToTheFieldAndTerminated) {
  qz::Slot s;
  s.fill(0xAA);
  // 84 bytes are 3 of header, 80 of text and the terminating zero at index 83. The 0xAA fill shows
  // that byte 84 is left alone.
  EXPECT_EQ(qz::makeOpenConf(s, std::string(200, 'x')), 84u);
  EXPECT_EQ(s[0], 84);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data() + 3)), std::string(80, 'x'));
  EXPECT_EQ(s[83], 0);
  EXPECT_EQ(s[84], 0xAA) << "wrote past the confirmation";
}

TEST(Objects, GeneralErrorLengthWithAndWithoutTheZero) {
  qz::Slot s;
  EXPECT_EQ(qz::makeGeneralError(s, "device removed"), 3u + 14u);
  EXPECT_EQ(qz::generalErrorText(s.data()), "device removed");
  // With the zero, "abc" takes 3 + 3 + 1 = 7 bytes. The 300 characters below are cut, because the
  // total has to fit the one-byte length, at most 255.
  EXPECT_EQ(qz::makeGeneralError(s, "abc", true), 7u);
  EXPECT_EQ(qz::makeGeneralError(s, std::string(300, 'y')), 255u);
}

TEST(Objects, FlowStatusAndNames) {
  const uint8_t stop[] = {6, 0xFF, 4, 0, 1, 0};
  const uint8_t resume[] = {6, 0xFF, 4, 0, 0, 0};
  const uint8_t other[] = {6, 0xFF, 5, 0, 1, 0};
  bool s = false;
  // Byte 4 carries the state, 1 for stop and 0 for resume. The return value only says whether the
  // object is a flow status at all, which needs both the right identifier and the full 6 bytes.
  EXPECT_TRUE(qz::isFlowStatus(stop, 6, &s));
  EXPECT_TRUE(s);
  EXPECT_TRUE(qz::isFlowStatus(resume, 6, &s));
  EXPECT_FALSE(s);
  EXPECT_FALSE(qz::isFlowStatus(other, 6, &s));
  EXPECT_FALSE(qz::isFlowStatus(stop, 5, &s));
  EXPECT_STREQ(qz::objectName(3, 20), "QZ_OID_CanL2TxObjectReq");
  EXPECT_STREQ(qz::objectName(0x40, 0), "HwSwInfo");
  EXPECT_STREQ(qz::objectName(0x77, 1), "UNKNOWN_GROUP");
  EXPECT_STREQ(qz::objectName(3, 99), "UNKNOWN_OBJECT");
  // An unknown result code gives nullptr, unlike objectName(), which returns a placeholder text,
  // so a caller has to test before printing it.
  EXPECT_EQ(qz::resultName(0x1234), nullptr);
}

// ---- client event ---------------------------------------------------------

TEST(ClientEvent, OnlyAnEventfdIsTakenAndItsOwnerMayCloseIt) {
  qz::ClientEvent ev;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A pipe end is a valid open descriptor, so this shows that the kind of descriptor is checked
  // and that a refusal leaves nothing registered.
  EXPECT_FALSE(ev.set(pipeFds[0]));
  EXPECT_FALSE(ev.registered());
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  auto app = std::make_unique<EventFd>();
  ASSERT_TRUE(ev.set(app->fd));
  ev.signal();
  EXPECT_EQ(app->count(), 1u);
  // The application closes its descriptor without unregistering: the number
  // may be reused by anything; the library signals only its own duplicate.
  const int number = app->fd;
  app.reset();
  // Linux hands out the lowest free number, so this usually gets the one just closed; the check
  // below runs only if it did. Its counter is still zero, so the non-blocking read fails with -1
  // unless signal() wrote to it.
  int reused = ::eventfd(0, EFD_NONBLOCK);
  ev.signal();
  if (reused == number) {
    uint64_t v = 0;
    EXPECT_EQ(::read(reused, &v, sizeof v), -1) << "wrote to a reused descriptor";
  }
  ::close(reused);
  EXPECT_TRUE(ev.set(-1));
  EXPECT_FALSE(ev.registered());
}

// ---- answer queue -----------------------------------------------------------

TEST(AnswerQueue, FullQueueWaitsOnlyUpToItsBoundThenDrops) {
  qz::ClientEvent ev;
  qz::AnswerQueue q(ev);
  Bytes o = object(0, 7, {1});
  // A wait of 0 ms is enough while there is room. After this loop the queue is exactly full, and
  // the next put has to use up its 50 ms and fail.
  for (uint32_t i = 0; i < qz::AnswerQueue::kCapacity; ++i) ASSERT_TRUE(q.put(o.data(), 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.put(o.data(), 50));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  uint8_t out[256];
  ASSERT_TRUE(q.take(out));
  EXPECT_TRUE(q.put(o.data(), 0));
}

TEST(AnswerQueue, TwoWritersAndAReaderLoseNothing) {
  qz::ClientEvent ev;
  qz::AnswerQueue q(ev);
  constexpr uint32_t kPerWriter = 20000;
  auto writer = [&](uint8_t tag) {
    for (uint32_t i = 0; i < kPerWriter; ++i) {
      uint8_t o[8] = {8, 2, 0xFF, tag};
      std::memcpy(o + 4, &i, 4);
      // put() gives up after 100 ms on a full queue. Repeating it with the same object turns a
      // drop into a delay, so no number may be missing at the reader.
      while (!q.put(o, 100)) {
      }
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  // Indexed by the writer's tag, 1 or 2, with entry 0 unused. The two writers may interleave in
  // any way, so the order is checked for each one separately.
  uint32_t next[3] = {0, 0, 0};
  for (uint32_t got = 0; got < 2 * kPerWriter;) {
    uint8_t out[256];
    if (!q.take(out)) continue;
    uint32_t v;
    std::memcpy(&v, out + 4, 4);
    ASSERT_EQ(v, next[out[3]]++) << "writer " << int(out[3]);
    ++got;
  }
  a.join();
  b.join();
}

// ---- dispatcher -------------------------------------------------------------

class FakeTransport : public qz::Transport {
 public:
  // An empty text makes open() succeed; any other text makes it fail and is what the client should
  // find in the confirmation.
  std::string openText;
  bool sendable = true;
  std::vector<Bytes> sent;
  std::vector<Bytes> incoming;
  int opens = 0, closes = 0;
  // The thread that ran the last close(), which lets the removal test tell the client's thread
  // from the receive thread.
  std::thread::id closedOn;

  std::string open(const qz::OpenRequest& r) override {
    ++opens;
    lastRequest = r;
    return openText;
  }
  void close() override {
    ++closes;
    closedOn = std::this_thread::get_id();
    incoming.clear();
  }
  // The object is copied before pop(), since pop() gives its slot back to the ring. While sendable
  // is false nothing is taken, and the ring fills up.
  void pump(qz::TxRing& ring) override {
    while (sendable) {
      const uint8_t* o = ring.front();
      if (!o) break;
      sent.emplace_back(o, o + o[0]);
      ring.pop();
    }
  }
  uint16_t receive(uint8_t* buf) override {
    if (incoming.empty()) return QZERR_RD_NO_OBJ_AVAILABLE;
    std::memcpy(buf, incoming.front().data(), incoming.front().size());
    incoming.erase(incoming.begin());
    return QZ_OK;
  }
  qz::OpenRequest lastRequest;
};

class DispatcherTest : public ::testing::Test {
 protected:
  qz::Rules rules() {
    qz::Rules r;
    r.board = {2, "0021", "KV1U", "USB KV 1"};
    r.fullRingPauseMs = 1;
    return r;
  }
  uint16_t write(const Bytes& o) { return core.write(o.data()); }
  // The buffer is not initialised, so it is looked at only after QZ_OK; any other result gives an
  // empty vector.
  Bytes read(uint16_t* result) {
    uint8_t buf[256];
    *result = core.read(buf);
    return *result == QZ_OK ? Bytes(buf, buf + buf[0]) : Bytes{};
  }
  Bytes readOk() {
    uint16_t r;
    Bytes b = read(&r);
    EXPECT_EQ(r, QZ_OK);
    return b;
  }
  void open() {
    ASSERT_EQ(write(openRequest(0, "CL21")), QZ_OK);
    Bytes conf = readOk();
    ASSERT_EQ(conf.size(), 84u);
    // Byte 3 is the first character of the confirmation's text. Zero there means an empty text,
    // which is how a successful open is reported.
    ASSERT_EQ(conf[3], 0);
  }

  // Declared before the dispatcher, which is built on it and destroyed first.
  FakeTransport fake;
  qz::Dispatcher core{fake, rules()};
};

TEST_F(DispatcherTest, ObjectsShorterThanThreeBytesAreRefused) {
  open();
  for (uint8_t len : {0, 1, 2}) {
    // Five bytes are really there, so the refusal depends on the length byte alone.
    Bytes o = {len, 3, 20, 0, 0};
    EXPECT_EQ(write(o), QZERR_ILLEGALOBJECT) << int(len);
  }
  EXPECT_EQ(core.write(nullptr), QZERR_ILLEGALOBJECT);
  EXPECT_TRUE(fake.sent.empty());
}

TEST_F(DispatcherTest, ClosedConnectionRefusesBoxObjectsAndInterfaceInfo) {
  EXPECT_EQ(write(object(3, 20, {0})), QZERR_CHANNEL_OPEN);
  EXPECT_EQ(write(object(0xF0, 28, {0})), QZERR_CHANNEL_OPEN);
  EXPECT_EQ(write(object(0, 6)), QZERR_CHANNEL_OPEN);
  uint16_t r;
  uint8_t buf[256];
  std::memset(buf, 0x77, sizeof buf);
  // The three refused writes must not have queued an answer either: a refusal is told by the
  // result only.
  EXPECT_EQ(core.read(buf), QZERR_RD_NO_OBJ_AVAILABLE);
  EXPECT_EQ(buf[0], 0x77) << "buffer touched";
  (void)r;
  EXPECT_TRUE(fake.sent.empty());
}

TEST_F(DispatcherTest, FailedOpenGivesOneConfirmationWithItsTextAndStaysClosed) {
  fake.openText = "Error starting ReceiveThread !";
  EventFd ev;
  ASSERT_EQ(core.setEvent(ev.fd), QZ_OK);
  // The write succeeds even though the open fails. The failure reaches the client only as the
  // confirmation's text, and the event must already be signalled when the write returns.
  ASSERT_EQ(write(openRequest(3, "CL21")), QZ_OK);
  EXPECT_GE(ev.count(), 1u);
  Bytes conf = readOk();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(conf.data() + 3)), fake.openText);
  uint16_t r;
  read(&r);
  EXPECT_EQ(r, QZERR_RD_NO_OBJ_AVAILABLE) << "exactly one confirmation";
  EXPECT_FALSE(core.isOpen());
  EXPECT_EQ(write(object(3, 20, {0})), QZERR_CHANNEL_OPEN);
  EXPECT_EQ(fake.lastRequest.port, 3);
}

TEST_F(DispatcherTest, InterfaceInfoNamesTheBoardAndTheLastPort) {
  ASSERT_EQ(write(openRequest(2, "CL21")), QZ_OK);
  readOk();
  ASSERT_EQ(write(object(0, 6)), QZ_OK);
  Bytes info = readOk();
  ASSERT_EQ(info.size(), 68u);
  EXPECT_EQ(info[3], 2);
  EXPECT_EQ(info[8], 2);
  EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 9), "0021");
  EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 18), "KV1U");
  EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 27), "USB KV 1");
}

TEST(DispatcherRules, SerialRulesAnswerInterfaceInfoWhileClosed) {
  FakeTransport fake;
  qz::Rules r;
  r.board = {2, "0017", "QUO_", "TesselKV 232 - QUO"};
  r.interfaceInfoNeedsOpen = false;
  qz::Dispatcher core(fake, r);
  const uint8_t req[] = {3, 0, 6};
  ASSERT_EQ(core.write(req), QZ_OK);
  uint8_t buf[256];
  ASSERT_EQ(core.read(buf), QZ_OK);
  EXPECT_EQ(buf[2], QZ_OID_DriverGetInterfaceInfoConf);
  // Byte 8 is the port. It is 0 because nothing was opened yet, while the board's own first value
  // is 2.
  EXPECT_EQ(buf[8], 0);
}

TEST_F(DispatcherTest, UnknownDriverObjectsGiveAGeneralErrorIndication) {
  for (uint8_t oid : {5, 8, 0x40}) {
    // The write is accepted even on a closed connection; the complaint comes back as an object to
    // read. Its length is 3 plus the text, without a terminating zero.
    ASSERT_EQ(write(object(0, oid)), QZ_OK);
    Bytes ind = readOk();
    char expected[64];
    std::snprintf(expected, sizeof expected, "Driver group: unknown object identifier 0x%02x", oid);
    EXPECT_EQ(ind[1], QZ_GID_Glob);
    EXPECT_EQ(ind[2], 0xFF);
    EXPECT_EQ(qz::generalErrorText(ind.data()), expected);
    EXPECT_EQ(ind[0], 3 + std::strlen(expected));
  }
}

TEST_F(DispatcherTest, ObjectsGoOutInOrderAndComeBackThroughTheTransport) {
  open();
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(write(object(3, 20, {i})), QZ_OK);
  // The transport must have all five as soon as the last write returns, with no read or further
  // call needed to move them.
  ASSERT_EQ(fake.sent.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(fake.sent[i][3], i);
  fake.incoming.push_back(object(3, 25, {7}));
  EXPECT_EQ(readOk(), object(3, 25, {7}));
}

TEST_F(DispatcherTest, FullTransmitRingReportsBufferFullInsteadOfSuccess) {
  open();
  fake.sendable = false;
  for (uint32_t i = 0; i < qz::TxRing::kCapacity; ++i) ASSERT_EQ(write(object(3, 20, {1})), QZ_OK) << i;
  EXPECT_EQ(write(object(3, 20, {2})), QZERR_WR_BUFFER_FULL);
  fake.sendable = true;
  // Now that the transport takes objects again, the waiting ones leave first and this one follows,
  // which makes kCapacity + 1 in all. The object with payload 2 was refused and must not be among
  // them.
  EXPECT_EQ(write(object(3, 20, {3})), QZ_OK);
  ASSERT_EQ(fake.sent.size(), qz::TxRing::kCapacity + 1);
  EXPECT_EQ(fake.sent.back()[3], 3) << "the refused object must not have been queued";
}

TEST_F(DispatcherTest, AnswerQueueThatIsNeverReadDropsWithANonZeroResult) {
  open();
  // Each request queues one answer and none is read. open() has already fetched its confirmation,
  // so exactly kCapacity answers fit before the write reports a full buffer.
  for (uint32_t i = 0; i < qz::AnswerQueue::kCapacity; ++i) ASSERT_EQ(write(object(0, 6)), QZ_OK) << i;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write(object(0, 6)), QZERR_WR_BUFFER_FULL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DispatcherTest, RemovalGivesOneIndicationThenChannelOpenUntilClose) {
  open();
  // Received but not yet read when the device goes. After the removal indication the client gets
  // QZERR_CHANNEL_OPEN and never sees this object.
  fake.incoming.push_back(object(3, 25, {1}));
  std::thread receiveThread([&] {
    core.deviceRemoved();
    core.deviceRemoved();
  });
  receiveThread.join();
  EXPECT_EQ(qz::generalErrorText(readOk().data()), "device removed");
  uint16_t r;
  read(&r);
  EXPECT_EQ(r, QZERR_CHANNEL_OPEN);
  read(&r);
  EXPECT_EQ(r, QZERR_CHANNEL_OPEN);
  const int closesBefore = fake.closes;
  // The removal itself closes nothing, as it may run on the receive thread. The first write
  // afterwards is refused and closes the transport on the caller's thread.
  EXPECT_EQ(write(object(3, 20, {0})), QZERR_CHANNEL_OPEN);
  EXPECT_EQ(fake.closes, closesBefore + 1) << "released on the client's thread";
  EXPECT_EQ(fake.closedOn, std::this_thread::get_id());
  EXPECT_EQ(write(object(0, 6)), QZERR_CHANNEL_OPEN);
  ASSERT_EQ(write(object(0, 4)), QZ_OK);
  read(&r);
  EXPECT_EQ(r, QZERR_RD_NO_OBJ_AVAILABLE) << "close clears the removal mark";
  open();
  EXPECT_EQ(write(object(3, 20, {0})), QZ_OK);
}

TEST_F(DispatcherTest, SetEventRefusesWhatIsNoEventfd) {
  EXPECT_EQ(core.setEvent(-1), QZ_OK);
  EXPECT_EQ(core.setEvent(0), QZ_OK);
  EXPECT_EQ(core.setEvent(1 << 20), QZERR_SET_EVENT);
}

}  // namespace
