// The discovery library: addresses taken from answers, the configurable
// target, and the query socket on a port another program holds.
#include <gtest/gtest.h>

#include "netdiscovery/Answer.h"
#include "netdiscovery/Query.h"

namespace {

// Checks which addresses are accepted from answers, how a target text becomes address, port and
// listen port, and whether a query can go out while its listen port is already in use. The last
// test uses real UDP sockets on the local machine, with one of them playing the box that gets
// asked.
TEST(Discovery, AcceptsOnlyDottedIpv4FromAnswers) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.0.5", true}, {"0.0.0.0", true},      {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},   {"01234.1.1.1", false},    {"box.local", false},
      {"1.2.3.4x", false},   {"", false},            {"1..2.3", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(netdisc::isDottedIpv4(text), ok) << text;
  EXPECT_FALSE(netdisc::parseIAm("SCTKV I-AM evil.example.com 1 2 3 n free"));
  EXPECT_TRUE(netdisc::parseIAm("SCTKV I-AM 10.1.2.3 1 2 3 n free"));
}

TEST(Discovery, TargetText) {
  struct Case {
    const char* text;
    bool ok;
    std::string address;
    uint16_t port, listen;
  };
  // Without a third part the listen port equals the port. Zero is allowed for listening but not
  // for sending, and 65536 no longer fits 16 bits.
  const Case cases[] = {
      {"225.0.0.36:1602", true, "225.0.0.36", 1602, 1602},
      {"127.0.0.1:40000:0", true, "127.0.0.1", 40000, 0},
      {"127.0.0.1:40000:40001", true, "127.0.0.1", 40000, 40001},
      {"127.0.0.1", false, "", 0, 0},
      {"127.0.0.1:0", false, "", 0, 0},
      {"127.0.0.1:65536", false, "", 0, 0},
      {"localhost:1602", false, "", 0, 0},
      {"127.0.0.1:1602:x", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    auto t = netdisc::parseTarget(c.text, &error);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      // A refused text has no target to look into, so the field checks must be skipped.
      continue;
    }
    EXPECT_EQ(t->address, c.address);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->listenPort, c.listen);
  }
  EXPECT_TRUE((netdisc::Target{}).multicast());
  EXPECT_FALSE((netdisc::Target{"127.0.0.1", 1, 1}).multicast());

  ::setenv(netdisc::kTargetVariable, "127.0.0.1:40000:0", 1);
  EXPECT_EQ(netdisc::targetFromEnvironment().port, 40000);
  ::setenv(netdisc::kTargetVariable, "garbage", 1);
  // An unreadable setting falls back to the default group instead of failing.
  EXPECT_EQ(netdisc::targetFromEnvironment().address, netdisc::kGroup);
  ::unsetenv(netdisc::kTargetVariable);
}

TEST(Discovery, QueryBindsWhileAnotherProgramHoldsTheListenPort) {
  // Another program on the port (with address reuse, as a second
  // configurator or a box simulator has it).
  auto holder = plat::net::UdpSocket::bind("0.0.0.0", 0);
  ASSERT_TRUE(holder);
  auto responder = plat::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(responder);
  std::string error;
  auto query = netdisc::Query::send({"127.0.0.1", responder->port(), holder->port()}, &error);
  ASSERT_TRUE(query) << error;
  auto asked = responder->receive(5000);
  ASSERT_TRUE(asked);
  // The length 13 takes in the literal's closing zero byte, which is part of the datagram.
  EXPECT_EQ(asked->data, std::string("SCTKV WHO-IS", 13));
  // The query leaves from the shared listen port, so an answer sent back to its source goes to
  // that port.
  EXPECT_EQ(asked->fromPort, holder->port());
}

}  // namespace
