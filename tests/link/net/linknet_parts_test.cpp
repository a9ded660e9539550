// The discovery answer and the Init selector of linknet.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Discovery.h"
#include "NetSettings.h"

namespace {

using linknet::parseIAm;
using linknet::parseSelector;
using linknet::SelectorOverride;

// Feeds literal text to the two parsers of linknet, with no socket or registry involved. parseIAm
// gets a whole datagram and yields either the complete answer or nothing; parseSelector gets
// Init's selector and reports acceptance separately from the optional override it fills. The tests
// share no state, so their order does not matter.
TEST(DiscoveryAnswer, Parses) {
  // The explicit length 56 keeps what follows the text in the string: 51 characters, the NUL and 4
  // bytes of junk. Without it the string would end at the NUL, and nothing would show that the
  // parser ignores trailing bytes.
  const std::string text("SCTKV I-AM 192.168.0.5 6000 6001 123456 Scout ready\0junk", 56);
  const auto a = parseIAm(text);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, "192.168.0.5");
  EXPECT_EQ(a->ipPort, 6000u);
  EXPECT_EQ(a->tkPort, 6001u);
  EXPECT_EQ(a->serialNumber, "123456");
  EXPECT_EQ(a->deviceName, "Scout");
  EXPECT_FALSE(a->busy());
}

TEST(DiscoveryAnswer, BusyIsExact) {
  EXPECT_TRUE(parseIAm("SCTKV I-AM 1.2.3.4 1 2 3 n busy")->busy());
  EXPECT_FALSE(parseIAm("SCTKV I-AM 1.2.3.4 1 2 3 n Busy")->busy());
}

TEST(DiscoveryAnswer, RefusesWhatIsNoAnswer) {
  for (const char* text : {
           "SCTKV WHO-IS",                             // the query
           "SCTKV I-AM",                               // nothing after the tag
           "sctkv i-am 1.2.3.4 1 2 3 n s",             // tag case matters
           "SCTKV I-AM 1.2.3.4 1 2 3 n",               // five fields
           "SCTKV I-AM 1.2.3.4 x 2 3 n s",             // port not a number
           "SCTKV I-AM 1.2.3.4 1 99999999999 3 n s",   // port beyond 32 bits
           "XSCTKV I-AM 1.2.3.4 1 2 3 n s",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIAm(text));
  }
}

TEST(DiscoveryAnswer, LongFieldsAreCutAndTheDatagramEndsAt512) {
  const std::string longName(200, 'n');
  const auto a = parseIAm("SCTKV I-AM 1.2.3.4 1 2 3 " + longName + " ready");
  ASSERT_TRUE(a);
  // Only 79 of the 200 characters are kept, yet the state behind the overlong name must still be
  // found, since five fields alone are refused.
  EXPECT_EQ(a->deviceName, std::string(79, 'n'));

  // The state would begin after byte 512: not part of the answer.
  const std::string padded = "SCTKV I-AM 1.2.3.4 1 2 3 n" + std::string(490, ' ') + "ready";
  // The text up to the name takes 26 bytes, so the state starts at offset 26 + 490 = 516.
  EXPECT_FALSE(parseIAm(padded));
}

TEST(Selector, Rules) {
  struct Case {
    const char* selector;
    bool accepted;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt, std::nullopt},
      {"", true, std::nullopt, std::nullopt},
      {"ETH", true, std::nullopt, std::nullopt},
      {"DEFAULT", true, std::nullopt, std::nullopt},
      {"ETH:192.168.0.5", true, "192.168.0.5", std::nullopt},
      {"ETH:192.168.0.5:6000", true, "192.168.0.5", 6000},
      {"ETH:BOX.LOCAL:65535", true, "BOX.LOCAL", 65535},
      {"ETH:192.168.0.5:0", false, std::nullopt, std::nullopt},
      {"ETH:192.168.0.5:65536", false, std::nullopt, std::nullopt},
      {"ETH:192.168.0.5:60A0", false, std::nullopt, std::nullopt},
      {"ETH:192.168.0.5:", false, std::nullopt, std::nullopt},
      {"ETH:", false, std::nullopt, std::nullopt},
      {"ETH1", false, std::nullopt, std::nullopt},
      {"USB", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector ? c.selector : "(null)");
    std::optional<SelectorOverride> over;
    EXPECT_EQ(parseSelector(c.selector, &over), c.accepted);
    // Acceptance alone does not mean an override: "ETH" is accepted and leaves over empty.
    EXPECT_EQ(over.has_value(), c.address.has_value());
    if (over) {
      EXPECT_EQ(over->address, *c.address);
      EXPECT_EQ(over->port, c.port);
    }
  }
}

}  // namespace
