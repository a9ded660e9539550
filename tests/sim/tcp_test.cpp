/*
 * Runs a simulator inside the test process and talks to it over real loopback sockets, checking
 * how the box's TCP server handles split frames, takeover, dropped links and shutdown, and how
 * discovery describes it. Servers start on port 0 and return the port the system chose, which
 * connectTo() then uses. Commands and expected answers are built with the same frame() helper,
 * sent with send() and compared through readBytes(), while seesClose() detects the end of a link.
 * Waits are bounded, so a missing answer fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boxsim/codes.h"
#include "boxsim/simulator.h"
#include "platform/net.h"
#include "sim/sim_test_util.h"

using plat::net::TcpStream;
using simtest::Bytes;
using simtest::frame;
namespace code = boxsim::code;

namespace {

constexpr uint32_t kWaitMs = 3000;

TcpStream connectTo(uint16_t port) {
  auto s = TcpStream::connect("127.0.0.1", port, kWaitMs);
  // A failed connection is recorded without ending the test; the caller gets an empty stream and
  // fails at its next step.
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : TcpStream();
}

// Reads until n bytes came, the peer closed or the wait ran out.
Bytes readBytes(TcpStream& s, size_t n) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    uint8_t buf[512];
    // Asks for no more than is still missing, so bytes of a following answer stay in the socket
    // for the next call. The 100 ms slices let the loop check its deadline.
    const long r = s.receive(buf, std::min(sizeof buf, n - got.size()), 100);
    // Both 0 and -2 end the reading; another negative result just tries again. The caller may get
    // fewer than n bytes, which then shows as a mismatch.
    if (r == 0 || r == -2) break;
    if (r > 0) got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// True when the peer closes the stream within the wait.
bool seesClose(TcpStream& s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    uint8_t buf[64];
    const long r = s.receive(buf, sizeof buf, 100);
    // Data that arrives before the close is thrown away, so read expected answers before calling
    // this.
    if (r == 0 || r == -2) return true;
  }
  return false;
}

bool send(TcpStream& s, const Bytes& b) { return s.sendAll(b.data(), b.size()); }

// A frame is six bytes around its payload, so this answer is 8 bytes long and an answer with a
// one-byte payload is 7, the number used in the reads below.
const Bytes kBoardAnswer = frame(0, code::kGetDeviceObject, {1, 42});

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 300; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BoxTcp, RoundTripInPieces) {
  boxsim::Simulator sim;
  const uint16_t port = sim.startTcp("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(sim.tcpPort(), port);
  TcpStream c = connectTo(port);
  const Bytes ask = frame(0, code::kGetDeviceObject, {});
  // The cut falls between the two length bytes, so the box cannot know the frame's size yet and
  // has to keep the piece until the rest comes.
  ASSERT_TRUE(send(c, {ask.begin(), ask.begin() + 3}));
  // Gives the first piece time to arrive by itself; sent back to back, the two could be read as
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(send(c, {ask.begin() + 3, ask.end()}));
  EXPECT_EQ(readBytes(c, kBoardAnswer.size()), kBoardAnswer);

  // Two commands in one write give two answers.
  ASSERT_TRUE(send(c, simtest::cat({frame(0, code::kSoftReset, {}), ask})));
  EXPECT_EQ(readBytes(c, 7 + kBoardAnswer.size()),
            simtest::cat({frame(0, code::kSoftReset, {1}), kBoardAnswer}));
}

TEST(BoxTcp, NewConnectionTakesTheBoxOver) {
  boxsim::Simulator sim;
  const uint16_t port = sim.startTcp("127.0.0.1", 0);
  TcpStream first = connectTo(port);
  ASSERT_TRUE(send(first, frame(0, code::kStartProtocol, simtest::startPayload(6))));
  // Reading the answer first proves the handle was started before the second connection takes
  // over.
  EXPECT_EQ(readBytes(first, 7), frame(0, code::kStartProtocol, {1}));

  TcpStream second = connectTo(port);
  EXPECT_TRUE(seesClose(first));
  // The box kept its state: the handle is still started.
  ASSERT_TRUE(send(second, frame(0, code::kStartProtocol, simtest::startPayload(6))));
  // The same request that gave 1 now gives 4, which a box reset by the takeover would not do.
  EXPECT_EQ(readBytes(second, 7), frame(0, code::kStartProtocol, {4}));
}

TEST(BoxTcp, DisconnectAllDropsTheLinkAndKeepsListening) {
  boxsim::Simulator sim;
  const uint16_t port = sim.startTcp("127.0.0.1", 0);
  TcpStream c = connectTo(port);
  ASSERT_TRUE(send(c, frame(0, code::kGetDeviceObject, {})));
  ASSERT_EQ(readBytes(c, kBoardAnswer.size()), kBoardAnswer);
  sim.disconnectAll();
  EXPECT_TRUE(seesClose(c));

  TcpStream again = connectTo(port);
  ASSERT_TRUE(send(again, frame(0, code::kGetDeviceObject, {})));
  EXPECT_EQ(readBytes(again, kBoardAnswer.size()), kBoardAnswer);
}

TEST(BoxTcp, UnplugFaultClosesAfterTheAnswer) {
  boxsim::Simulator sim;
  const uint16_t port = sim.startTcp("127.0.0.1", 0);
  TcpStream c = connectTo(port);
  // Set before the question, so the very next answer is the one that triggers the unplugging.
  sim.faults().unplugAfterAnswers(1);
  ASSERT_TRUE(send(c, frame(0, code::kGetDeviceObject, {})));
  EXPECT_EQ(readBytes(c, kBoardAnswer.size()), kBoardAnswer);
  EXPECT_TRUE(seesClose(c));

  // The fault is used up by one answer: the new connection gets its reply and stays open until
  // unplug() is called, which needs no answer to act.
  TcpStream again = connectTo(port);
  ASSERT_TRUE(send(again, frame(0, code::kGetDeviceObject, {})));
  ASSERT_EQ(readBytes(again, kBoardAnswer.size()), kBoardAnswer);
  sim.faults().unplug();
  EXPECT_TRUE(seesClose(again));
}

TEST(BoxTcp, StopEndsConnectionsAndFreesThePort) {
  auto sim = std::make_unique<boxsim::Simulator>();
  const uint16_t port = sim->startTcp("127.0.0.1", 0);
  TcpStream c = connectTo(port);
  sim->stop();
  EXPECT_TRUE(seesClose(c));
  // The connection attempt must fail, which shows the listener is gone as well as the open link.
  EXPECT_FALSE(TcpStream::connect("127.0.0.1", port, 500).has_value());
  // Destroys the simulator after an explicit stop(), so the destructor also has to cope with one
  // that is already stopped.
  sim.reset();
}

TEST(BoxDiscovery, AnswerText) {
  boxsim::DiscoveryInfo info{"10.0.0.5", 2000, 2001, 4711, "my box", ""};
  // The explicit length keeps the terminating zero as a 13th character; built from the literal
  // alone, the string would end after 12. The query is accepted in both forms.
  const std::string query("SCTKV WHO-IS\0", 13);
  // The space in the name becomes an underscore, so the answer still splits into fields at its
  // spaces.
  EXPECT_EQ(boxsim::discoveryAnswer(query, info, false), "SCTKV I-AM 10.0.0.5 2000 2001 4711 my_box free");
  EXPECT_EQ(boxsim::discoveryAnswer("SCTKV WHO-IS", info, true), "SCTKV I-AM 10.0.0.5 2000 2001 4711 my_box busy");
  // An extra letter, another message type and an empty text each give an empty string, meaning no
  // answer.
  EXPECT_EQ(boxsim::discoveryAnswer("SCTKV WHO-ISX", info, false), "");
  EXPECT_EQ(boxsim::discoveryAnswer("SCTKV I-AM 1.2.3.4", info, false), "");
  EXPECT_EQ(boxsim::discoveryAnswer("", info, false), "");
}

TEST(BoxDiscovery, AnswersQueryAndReportsBusy) {
  boxsim::Simulator sim;
  const uint16_t tk = sim.startTcp("127.0.0.1", 0);
  std::string error;
  const uint16_t udp = sim.startDiscovery(0, &error);
  ASSERT_NE(udp, 0) << error;
  auto asker = plat::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(asker.has_value());
  // The asker's port is chosen by the system, so discovery has to be told where to send before the
  // first query.
  sim.discovery()->setAnswerPort(asker->port());

  const auto query = [&] {
    const char q[] = "SCTKV WHO-IS";
    // sizeof counts the terminating zero, so 13 bytes go out.
    EXPECT_TRUE(asker->sendTo("127.0.0.1", udp, q, sizeof q));
    auto d = asker->receive(kWaitMs);
    return d ? d->data : std::string();
  };
  const std::string prefix = "SCTKV I-AM 127.0.0.1 0 " + std::to_string(tk) + " 12345678 boxsim ";
  EXPECT_EQ(query(), prefix + "free");
  TcpStream c = connectTo(tk);
  // The server takes the connection on its own thread; a round trip shows
  // it has.
  ASSERT_TRUE(send(c, frame(0, code::kGetDeviceObject, {})));
  ASSERT_EQ(readBytes(c, kBoardAnswer.size()), kBoardAnswer);
  // Only the last word may change: the open connection c makes the box busy, and it has to stay
  // alive until this query is answered.
  EXPECT_EQ(query(), prefix + "busy");
}

}  // namespace
