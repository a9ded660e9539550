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

// Runs the serial update against a simulated box on one COM port and judges it by what the
// recorder collected and by the box's counters for RAM downloads, erases and programs. A test
// first sets the tool key, starts the box and sets its faults, then connects. update() takes the
// path from connect() over refusal() to runUpdate() and finish(), while version() opens a
// connection of its own, so a box is restarted before the version of its loader is asked again.
constexpr unsigned kCom = 5;

class SerialUpdate : public bltest::BlTest {
 protected:
  // The reason for an early stop goes into the recorder's details, so a test that prints them
  // shows whether connecting, the refusal or the update itself ended the run.
  bool update(Recorder* r, const blupdate::UpdateLimits& limits = {}) {
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    if (!c.link) {
      r->details += c.error;
      return false;
    }
    // refusal() gives a text when the update is not allowed and nothing when it is, so a value
    // here means stop.
    if (auto why = blupdate::refusal(c.identity, c.link->protection(), Settings().c3())) {
      r->details += *why;
      return false;
    }
    const bool ok = blupdate::runUpdate(*c.link, image(files_.defaultImage), files_, *r, limits);
    // finish() also follows a failed update; the result is kept first because the link goes away
    // with c on return.
    c.link->finish();
    return ok;
  }
  std::string version() {
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    // C3 is passed as 1 so that the text is the bare version; with 0 the same box would read "1.04
    // PROTECTED".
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
  // Equal to the whole list, so a repeated, skipped or failed step would show.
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
  // Connecting and asking for the version must not load anything into the box's RAM.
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
    // The programmer is started before BUSY or NAK is injected, so that the faults meet the
    // commands and not the bootstrap.
    ASSERT_TRUE(c.link->startProgrammer(files_, &error)) << error;
    box.busyFor(2);
    auto a = c.link->command(0x06, {});
    ASSERT_TRUE(a);
    box.nakFor(2);
    a = c.link->command(0x01, {});
    ASSERT_TRUE(a);
    // Four NAKs for one block: given up.
    box.nakFor(4);
    // Two NAKs passed above and four do not, so the bound on repeats lies between them.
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
  // The first byte, 0x16 = 22, matches the real length, so only the code in bytes 18 and 19 can
  // make this answer fail.
  std::vector<uint8_t> foreign(22, 0);
  foreign[0] = 0x16;
  foreign[18] = 0x01;
  foreign[19] = 0x04;
  // Length 0 (which once wrapped), a length under 22, a length over what
  // comes, and the firmware's code: none is the loader.
  const std::vector<std::vector<uint8_t>> answers = {
      {0x00, 0xFE, 0x00}, {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x30, 1, 2, 3}, foreign};
  // The second answer is ten bytes long as its 0x0A says, yet too short; the third announces 0x30
  // = 48 bytes and brings four.
  for (const auto& a : answers) {
    // The old box and its port entry go before the next box takes the same name; on the first pass
    // there is no entry, and remove() then just returns false.
    serial_.reset();
    std::filesystem::remove(std::filesystem::path(comports_) / "COM5");
    startSerialBox(kCom, a);
    Connection c = blupdate::connect(Selection{Interface::Rs232, 0, kCom});
    // A box that is not recognised still yields a link, which the next lines need for
    // protection().
    ASSERT_TRUE(c.link);
    EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 1), "not available");
    EXPECT_TRUE(blupdate::refusal(c.identity, c.link->protection(), 1));
  }
  serial_.reset();
  std::filesystem::remove(std::filesystem::path(comports_) / "COM5");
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

namespace {

TEST_F(SerialUpdate, ARefusedBlockStopsBeforeTheEraseOverRs232Too) {
  toolKey(1);
  auto& box = startSerialBox(kCom);
  // The first block is accepted and the refusals begin with the second, so the transfer is under
  // way when it fails.
  box.flashProgrammer().setFaults({.blockFault = boxsim::FlashProgrammerFaults::Block::Reject, .blockFaultFrom = 2});
  blupdate::UpdateLimits limits;
  limits.blockAttempts = 2;
  Recorder r;
  EXPECT_FALSE(update(&r, limits));
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps.back(), blupdate::kStepFailed) << r.details;
  EXPECT_EQ(box.bootFlash().erases(), 0u);
  box.powerCycle();
  EXPECT_EQ(version(), "1.04");
}

TEST_F(SerialUpdate, UnplugWhileProgrammingIsAFailure) {
  toolKey(1);
  auto& box = startSerialBox(kCom);
  // The box vanishes at the second status poll of programming, which comes after the erase, so no
  // old loader is expected here.
  box.flashProgrammer().setFaults({.unplugAtProgramPoll = 2});
  Recorder r;
  EXPECT_FALSE(update(&r));
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps.back(), blupdate::kStepFailed);
  EXPECT_NE(r.details.find("programming: the box stopped answering"), std::string::npos) << r.details;
}

}  // namespace
