// The box search against simulated boxes on loopback: several boxes at
// once, each state, malformed and repeated answers, a flood, a chatty box,
// and the probe's answers (closed port, short, late).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BoxFinder.h"
#include "boxsim/discovery.h"
#include "boxsim/simulator.h"
#include "tools/SimDevice.h"

namespace {

using namespace ptsetup;
using boxsim::DiscoveryInfo;
using boxsim::ProbeServer;

// A responder on a free loopback port that answers to the query's source
// port, and the target that reaches it.
struct Responder {
  boxsim::DiscoveryResponder udp;
  netdisc::Target target;
  // Starts answering at once, so the target is usable as soon as the constructor ends. It uses
  // EXPECT because fatal assertions can't be used in a constructor.
  explicit Responder(DiscoveryInfo first) {
    const uint16_t port = udp.start("127.0.0.1", 0, "", std::move(first), {});
    EXPECT_NE(port, 0);
    // Set before a search can send its query; together with listenPort 0 this avoids a fixed port
    // on either side.
    udp.setAnswerPort(0);
    target.address = "127.0.0.1";
    target.port = port;
    target.listenPort = 0;
  }
};

// Describes a box on loopback. Port 6000 is just announced; the Tk port decides what a probe will
// meet.
DiscoveryInfo box(uint16_t tkPort, uint32_t serial, const std::string& name, const std::string& state = "") {
  DiscoveryInfo info;
  info.ip = "127.0.0.1";
  info.ipPort = 6000;
  info.tkPort = tkPort;
  info.serialNumber = serial;
  info.name = name;
  info.state = state;
  return info;
}

TEST(BoxFinder, ListsSeveralBoxesWithTheirStates) {
  boxsim::Simulator free;
  const uint16_t freePort = free.startTcp("127.0.0.1", 0);
  ASSERT_NE(freePort, 0);
  ProbeServer shortAnswer, lateAnswer, busyBox, otherCaseBusy;
  const uint16_t shortPort = shortAnswer.start(ProbeServer::Mode::Short);
  // The delay of 3000 ms has to be longer than the probe is willing to wait, or this box would
  // count as reachable.
  const uint16_t latePort = lateAnswer.start(ProbeServer::Mode::Late, 3000);
  const uint16_t busyPort = busyBox.start(ProbeServer::Mode::Short);
  const uint16_t busyCasePort = otherCaseBusy.start(ProbeServer::Mode::Short);

  // The announced boxes keep this order, and the expected list below relies on it.
  Responder r(box(freePort, 1001, "Free"));
  r.udp.addBox(box(busyPort, 1002, "Busy", "busy"));
  r.udp.addBox(box(busyCasePort, 1003, "BusyCase", "Busy"));  // not "busy": probed
  r.udp.addBox(box(testenv::closedPort(), 1004, "Closed"));
  r.udp.addBox(box(shortPort, 1005, "Short"));
  r.udp.addBox(box(latePort, 1006, "Late"));

  const FindResult found = findBoxes(r.target, {});
  ASSERT_EQ(found.error, "");
  // Must hold before the loop, which indexes six entries.
  ASSERT_EQ(found.boxes.size(), 6u);
  const std::pair<const char*, BoxState> expected[] = {
      {"1001", BoxState::Reachable},    {"1002", BoxState::Busy},         {"1003", BoxState::NotReachable},
      {"1004", BoxState::NotReachable}, {"1005", BoxState::NotReachable}, {"1006", BoxState::NotReachable},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(found.boxes[i].answer.serialNumber, expected[i].first);  // in the order of the answers
    EXPECT_EQ(found.boxes[i].state, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(found.boxes[0].answer.deviceName, "Free");
  EXPECT_EQ(found.boxes[0].answer.address, "127.0.0.1");
  EXPECT_EQ(portsText(found.boxes[0].answer.ipPort, found.boxes[0].answer.tkPort),
            "6000/ " + std::to_string(freePort));
  EXPECT_EQ(busyBox.probes(), 0u) << "a busy box is not probed";
  // Exactly one probe shows that "Busy" with a capital letter was not taken for the busy state.
  EXPECT_EQ(otherCaseBusy.probes(), 1u);
  EXPECT_EQ(shortAnswer.probes(), 1u) << "one attempt per probe";
  EXPECT_EQ(lateAnswer.probes(), 1u);
}

TEST(BoxFinder, MalformedAndRepeatedAnswersAreSkippedAndEachBoxListedOnce) {
  Responder r(box(testenv::closedPort(), 2001, "Good"));
  // Eight different answers, one proper and seven raw, are sent three times, which gives the 24
  // datagrams checked at the end.
  r.udp.setRepeat(3);  // a repeating box
  r.udp.addRawAnswer("SCTKV I-AM");                                      // short
  r.udp.addRawAnswer("HELLO 127.0.0.1 1 2 2002 n free");                  // no tag
  r.udp.addRawAnswer("SCTKV I-AM 127.0.0.1 1 2 2003 " + std::string(600, 'x'));  // 512+ bytes, no terminator
  r.udp.addRawAnswer("SCTKV I-AM 127.0.0.1 x 2 2004 n free");             // non-numeric port
  r.udp.addRawAnswer("SCTKV I-AM box.example.com 1 2 2005 n free");      // a name, not dotted IPv4
  // Overlong but well formed: the box is kept, with serial number and name cut to 79 characters.
  r.udp.addRawAnswer("SCTKV I-AM 127.0.0.1 1 2 " + std::string(100, '7') + " " + std::string(100, 'n') + " free");
  // The same serial number as the good box at another address counts as a separate box, so both
  // are listed.
  r.udp.addRawAnswer("SCTKV I-AM 127.0.0.2 1 2 2001 Same-serial-other-address free");

  const FindResult found = findBoxes(r.target, {});
  ASSERT_EQ(found.error, "");
  std::vector<std::string> serials;
  for (const auto& b : found.boxes) serials.push_back(b.answer.serialNumber + "@" + b.answer.address);
  EXPECT_EQ(serials, (std::vector<std::string>{"2001@127.0.0.1", std::string(79, '7') + "@127.0.0.1",
                                               "2001@127.0.0.2"}));
  EXPECT_EQ(found.boxes[1].answer.deviceName, std::string(79, 'n'));
  // Skipped and repeated datagrams are counted too: three boxes are listed out of at least 24
  // datagrams.
  EXPECT_GE(found.datagrams, 24u);
}

TEST(BoxFinder, AFloodIsBoundedInBoxes) {
  Responder r(box(testenv::closedPort(), 3000, "First"));
  // Serial numbers 3001 to 3199, which with the first box makes 200 different boxes against a
  // limit of 50.
  for (int i = 1; i < 200; ++i) {
    r.udp.addRawAnswer("SCTKV I-AM 127.0.0.1 1 0 " + std::to_string(3000 + i) + " flood free");
  }
  FindLimits limits;
  limits.maxBoxes = 50;
  const FindResult found = findBoxes(r.target, {}, limits);
  EXPECT_EQ(found.boxes.size(), 50u);
  for (const auto& b : found.boxes) EXPECT_EQ(b.state, BoxState::NotReachable);  // Tk port 0: no connect
}

TEST(BoxFinder, AChattyBoxDoesNotKeepTheSearchGoing) {
  netdisc::Target target{"127.0.0.1", 0, 0};
  // The chatty box: answers again and again to whatever asked last.
  auto chatty = plat::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(chatty);
  // The target's port is known only after the socket is bound.
  target.port = chatty->port();
  // Shared between the two threads, hence atomic. searching tells the box to stop; stillChatting
  // records whether its loop ran out before the search had ended.
  std::atomic<bool> searching{true}, stillChatting{false};
  std::thread box([&] {
    // Gives up after 10 s without a query, so join() below can't hang.
    auto query = chatty->receive(10000);
    if (!query) return;
    const std::string answer = "SCTKV I-AM 127.0.0.1 1 0 4001 chatty free";
    for (int i = 0; i < 600 && searching; ++i) {  // up to 60 s of answers
      chatty->sendTo(query->from, query->fromPort, answer.data(), answer.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stillChatting = searching.load();
  });
  FindLimits limits;
  // At one answer every 100 ms, about 15 answers arrive in this time. A search that waited for
  // silence would go on far longer.
  limits.answerPhaseMs = 1500;
  const FindResult found = findBoxes(target, {}, limits);
  // Cleared before join(), or the thread would go on sending for up to a minute. No fatal
  // assertion may stand between thread start and join(), as destroying a joinable thread ends the
  // program.
  searching = false;
  box.join();
  ASSERT_EQ(found.boxes.size(), 1u);
  EXPECT_EQ(found.boxes[0].answer.serialNumber, "4001");
  // Several datagrams but one listed box: the repeats were received and merged.
  EXPECT_GT(found.datagrams, 1u);
  EXPECT_FALSE(stillChatting);  // the search ended while the box was still talking
}

TEST(BoxFinder, NobodyAnswers) {
  auto silent = plat::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  const FindResult found = findBoxes({"127.0.0.1", silent->port(), 0}, {});
  // Silence is a normal result: an empty list without an error text.
  EXPECT_EQ(found.error, "");
  EXPECT_TRUE(found.boxes.empty());
}

TEST(BoxFinder, PortsTextReadsBack) {
  uint32_t a = 0, b = 0;
  EXPECT_TRUE(parsePortsText("6000/ 6001", &a, &b));
  EXPECT_EQ(a, 6000u);
  EXPECT_EQ(b, 6001u);
  // Text that is not a pair of ports is refused, so the caller can tell it from real numbers.
  EXPECT_FALSE(parsePortsText("n.a.", &a, &b));
}

}  // namespace
