/*
 * Runs TCP and UDP sockets against each other over the local machine. The TCP tests mostly start
 * from a connected pair and then check data, time-outs, closing and waking a blocked reader. A
 * receive returns the byte count, 0 once the stream has ended, -1 on a time-out, or kWoken when
 * the event passed to it is set. Ports are picked by the system, so tests don't collide with other
 * programs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/sync.h"

using namespace std::chrono_literals;
using plat::net::TcpListener;
using plat::net::TcpStream;
using plat::net::UdpSocket;

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// A listener on a free loopback port with a connected client/server pair.
struct Pair {
  TcpListener listener;
  // The end that called connect(); server is the end that accept() returned. Either stays
  // default-constructed if its step failed.
  TcpStream client;
  TcpStream server;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure the
// pair comes back incomplete, so callers check valid() before using it.
Pair connectedPair() {
  Pair p;
  std::string error;
  auto listener = TcpListener::listen("127.0.0.1", 0, &error);
  EXPECT_TRUE(listener) << error;
  if (!listener) return p;
  p.listener = std::move(*listener);
  EXPECT_NE(p.listener.port(), 0);
  // Connecting before accept() works on one thread: the system completes the connection and queues
  // it at the listener.
  auto client = TcpStream::connect("127.0.0.1", p.listener.port(), 1000, &error);
  EXPECT_TRUE(client) << error;
  auto server = p.listener.accept(1000);
  EXPECT_TRUE(server);
  if (client) p.client = std::move(*client);
  if (server) p.server = std::move(*server);
  return p;
}

TEST(Tcp, EchoOfALargeBlockOverLoopback) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  p.client.setNoDelay(true);

  // Sends back whatever arrives until receive() reports the end, a time-out or an error.
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      long n = p.server.receive(buf, sizeof buf, 2000);
      if (n <= 0) break;
      if (!p.server.sendAll(buf, static_cast<size_t>(n))) break;
    }
  });

  std::string sent(300000, '\0');
  // The i / 251 part shifts the pattern slowly, so that a lost or swapped block shows. Index 0
  // gives 0, but index 256 gives 1792 + 1, which is 1 as a byte, where i * 7 alone would repeat.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  // Writing needs its own thread. If this one sent all 300000 bytes before reading, the buffers in
  // both directions could fill up, with the echo stuck in its send and the writer stuck behind it.
  std::thread writer([&] { EXPECT_TRUE(p.client.sendAll(sent.data(), sent.size())); });
  char buf[8192];
  while (received.size() < sent.size()) {
    long n = p.client.receive(buf, sizeof buf, 2000);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(received, sent);
  // Closing ends the echo loop with a 0, so the join doesn't have to sit out the 2000 ms time-out.
  p.client.close();
  echo.join();
}

TEST(Tcp, ReceiveTimesOutThenSeesPeerClose) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 50), -1);
  EXPECT_GE(elapsedMs(start), 50);

  ASSERT_TRUE(p.server.sendAll("hi", 2));
  // The two bytes sent before the close must still arrive; only then does receive() return 0.
  p.server.close();
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 1000), 2);
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 1000), 0);
}

TEST(Tcp, ShutdownWakesABlockedReader) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client.valid());
  // A start value that differs from the expected 0 shows that the reader really stored a result.
  std::atomic<long> result{-99};
  std::thread reader([&] {
    char buf[16];
    result = p.client.receive(buf, sizeof buf, plat::kInfinite);
  });
  std::this_thread::sleep_for(30ms);
  // The reader waits without a time-out, so only this call from another thread can end it. It sees
  // the same 0 as for a closed peer.
  p.client.shutdown();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Tcp, ReceiveWithAWakeEventEndsOnTheEventOrDeliversInput) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client.valid() && p.server.valid());
  plat::Event wake(plat::Reset::Manual);
  char buf[16];
  // Input is delivered while the event is clear; the time-out still holds.
  ASSERT_TRUE(p.server.sendAll("abc", 3));
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 1000, wake), 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 50, wake), -1);
  EXPECT_GE(elapsedMs(start), 50);

  // A reader blocked with no time-out wakes when the event is set, and the
  // event stays set for whoever looks next.
  std::atomic<long> result{-99};
  std::thread reader([&] { result = p.client.receive(buf, sizeof buf, plat::kInfinite, wake); });
  std::this_thread::sleep_for(30ms);
  start = std::chrono::steady_clock::now();
  wake.set();
  reader.join();
  EXPECT_EQ(result.load(), TcpStream::kWoken);
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_TRUE(wake.isSet());
  // A set event wins over waiting input: a stopping reader stops.
  ASSERT_TRUE(p.server.sendAll("x", 1));
  // Gives the byte time to arrive, so that input and event are both ready when receive() has to
  // choose.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.client.receive(buf, sizeof buf, 1000, wake), TcpStream::kWoken);
}

TEST(Tcp, SendToAGonePeerFailsWithoutSignal) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client.valid());
  p.server.close();
  std::vector<char> block(65536, 'x');
  bool failed = false;
  // The first sends may succeed, because the system accepts data before it learns that the peer is
  // gone. Hence the repeats with a short pause. A SIGPIPE would end the test program, so reaching
  // the check below is part of the test.
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !p.client.sendAll(block.data(), block.size());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(failed);
}

TEST(Tcp, ConnectFailuresAndAcceptTimeOut) {
  uint16_t freePort;
  {
    auto l = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    // The port was free a moment ago and its listener closes with this block, so the connect below
    // should find nobody there and be refused.
    freePort = l->port();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(l->accept(40));
    EXPECT_GE(elapsedMs(start), 40);
  }
  std::string error;
  auto refused = TcpStream::connect("127.0.0.1", freePort, 1000, &error);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(error.empty());

  error.clear();
  // Names under .invalid are reserved and never resolve, so this fails at the lookup, not at the
  // connection.
  EXPECT_FALSE(TcpStream::connect("no-such-host.invalid", 80, 1000, &error));
  EXPECT_FALSE(error.empty());

  EXPECT_FALSE(TcpListener::listen("999.1.1.1", 0, &error));
}

TEST(Tcp, ListenerCloseFreesThePort) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = l->port();
  l->close();
  EXPECT_FALSE(l->accept(0));
  EXPECT_TRUE(TcpListener::listen("127.0.0.1", port)) << "SO_REUSEADDR lets the port be taken again";
}

TEST(Udp, RoundTripWithSenderAddress) {
  auto a = UdpSocket::bind("127.0.0.1", 0);
  auto b = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_NE(b->port(), 0);
  // The length is given because the text starts with a zero byte and would otherwise end there.
  // The 8 bytes are 00, 01, five letters and FF.
  const std::string payload("\x00\x01probe\xff", 8);
  ASSERT_TRUE(a->sendTo("127.0.0.1", b->port(), payload.data(), payload.size()));
  auto d = b->receive(1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, payload);
  EXPECT_EQ(d->from, "127.0.0.1");
  // The sender's port is the one a was bound to, which is what makes the reply below possible.
  EXPECT_EQ(d->fromPort, a->port());

  // Answer to the sender's address.
  ASSERT_TRUE(b->sendTo(d->from, d->fromPort, "ok", 2));
  auto answer = a->receive(1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, "ok");

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->receive(40));
  EXPECT_GE(elapsedMs(start), 40);
}

TEST(Udp, MulticastGroupReceivesOnLoopback) {
  auto receiver = UdpSocket::bind("", 0);
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->joinMulticast("not-an-address"));
  // A host without multicast is no fault of the code, so the test is skipped here and at the send.
  // Text that is no address must fail anywhere and is checked first.
  if (!receiver->joinMulticast("239.255.42.99")) GTEST_SKIP() << "no multicast on this host";
  auto sender = UdpSocket::bind("", 0);
  ASSERT_TRUE(sender);
  if (!sender->sendTo("239.255.42.99", receiver->port(), "who", 3)) {
    GTEST_SKIP() << "no multicast route on this host";
  }
  auto d = receiver->receive(1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "who");
}

}  // namespace
