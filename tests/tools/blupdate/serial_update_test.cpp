// The update over RS-232: the raw identification, the bootstrap with the
// flash programmer, the sub-commands in checked blocks.
#include <gtest/gtest.h>

#include "BlFixture.h"
#include "SerialLink.h"
#include "Wizard.h"

namespace {

using blupdate::Connection;
using blupdate::Interface;
using blupdate::Selection;
using bltest::Recorder;

constexpr unsigned kCom = 5;

class SerialUpdate : public bltest::BlTest {
 protected:
  bool update(Recorder* r, const blupdate::UpdateLimits& limits = {}) {
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    if (!c.link) {
      r->details += c.error;
      return false;
    }
    if (auto why = blupdate::refusal(c.identity, c.link->protection(), Settings().c3())) {
      r->details += *why;
      return false;
    }
    const bool ok = blupdate::runUpdate(*c.link, image(files_.defaultImage), files_, *r, limits);
    c.link->finish();
    return ok;
  }
  std::string version() {
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    return c.identity ? blupdate::boxVersionText(c.identity, c.link->protection(), 1) : "none";
  }
  using Settings = blupdate::Settings;
};

TEST_F(SerialUpdate, WritesTheNewLoaderThroughTheBootstrap) {
  toolKey(1);  // over RS-232 the box cannot say whether it is a C3
  auto& box = startSerialBox(kCom);
  EXPECT_EQ(version(), "1.04");
  Recorder r;
  ASSERT_TRUE(update(&r)) << r.details;
  EXPECT_EQ(r.steps, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.progress_.back(), 100);
  EXPECT_EQ(box.ramDownloads(), 1u);
  EXPECT_EQ(box.bootFlash().programs(), 1u);
  box.powerCycle();
  EXPECT_EQ(version(), "1.06");
}

TEST_F(SerialUpdate, WithoutC3TheUnknownBoxCountsAsProtected) {
  toolKey(0);
  auto& box = startSerialBox(kCom);
  Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
  ASSERT_TRUE(c.identity);
  EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 0), "1.04 PROTECTED");
  EXPECT_TRUE(blupdate::refusal(c.identity, c.link->protection(), 0));
  EXPECT_EQ(box.ramDownloads(), 0u);
}

TEST_F(SerialUpdate, BusyAndNakOnABlockAreRepeatedWithinBounds) {
  toolKey(1);
  auto& box = startSerialBox(kCom);
  // Two BUSY and two NAK answers are taken in stride.
  {
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    ASSERT_TRUE(c.link);
    std::string error;
    ASSERT_TRUE(c.link->startProgrammer(files_, &error)) << error;
    box.busyFor(2);
    auto a = c.link->command(0x06, {});
    ASSERT_TRUE(a);
    box.nakFor(2);
    a = c.link->command(0x01, {});
    ASSERT_TRUE(a);
    // Four NAKs for one block: given up.
    box.nakFor(4);
    EXPECT_FALSE(c.link->command(0x05, {}));
    // A box that answers BUSY for ever is given up.
    box.busyFor(1000);
    EXPECT_FALSE(c.link->command(0x05, {}));
  }
  EXPECT_EQ(box.bootFlash().erases(), 0u);
  EXPECT_TRUE(box.bootFlash().bootable());
}

TEST_F(SerialUpdate, ShortOrForeignIdentificationIsNoLoader) {
  toolKey(1);
  auto& box = startSerialBox(kCom);
  // A box that does not answer the raw query (its loader was erased).
  box.bootFlash().erase();
  box.powerCycle();
  Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
  EXPECT_FALSE(c.identity);
  ASSERT_TRUE(c.link);
  EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 1), "not available");
}

}  // namespace
