// The update over USB against the simulated box whose loader can be
// replaced: the whole road, and every fault the box can show.
#include <gtest/gtest.h>

#include <thread>

#include "BlFixture.h"
#include "UsbLink.h"
#include "Wizard.h"

namespace {

using blupdate::Connection;
using blupdate::Interface;
using blupdate::Selection;
using bltest::Recorder;
using Block = boxsim::FlashProgrammerFaults::Block;

// Exercises listing, connecting, refusing and updating over USB with boxes plugged into the
// fixture's simulated bus, and compares the recorder's steps, progress and details with the box's
// own counters. Faults are set after plugging and before update(), which opens a connection, runs
// the update and finishes the link. versionAfterRestart() then power-cycles the box and connects
// anew, so it shows which loader really starts. Tests that loop over faults drop the earlier box
// first, and the last test works on image files alone.
Selection usb(uint32_t serial = 0) { return Selection{Interface::Usb, serial, 0}; }

class UsbUpdate : public bltest::BlTest {
 protected:
  // Connects, checks, updates; the recorder holds what was reported.
  bool update(Recorder* r, const blupdate::UpdateLimits& limits = {}, uint32_t serial = 0) {
    Connection c = blupdate::connect(usb(serial));
    if (!c.link) {
      r->details += c.error;
      return false;
    }
    // refusal() has no part in this path; the tests about protected or unrecognised boxes ask it
    // themselves.
    const bool ok = blupdate::runUpdate(*c.link, image(files_.defaultImage), files_, *r, limits);
    // The link is finished after a failure too, and while c still holds it.
    c.link->finish();
    return ok;
  }

  // The version the loader reports after the box's next start.
  std::string versionAfterRestart(boxsim::UsbBox& box) {
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
    // returns a string.
    EXPECT_TRUE(box.powerCycle(&error)) << error;
    Connection c = blupdate::connect(usb());
    if (!c.identity) return "none";
    return blupdate::versionText(c.identity->major, c.identity->minor);
  }
};

TEST_F(UsbUpdate, WritesTheNewLoaderWhichThenReportsItsVersion) {
  toolKey();
  auto& box = plugBox();
  {
    // The block closes this connection before update() opens its own.
    Connection c = blupdate::connect(usb());
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 0), "1.04");
  }
  Recorder r;
  ASSERT_TRUE(update(&r)) << r.details;
  EXPECT_EQ(r.steps, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_FALSE(r.progress_.empty());
  // Equal neighbours are allowed, a step back is not.
  for (size_t i = 1; i < r.progress_.size(); ++i) EXPECT_LE(r.progress_[i - 1], r.progress_[i]);
  EXPECT_EQ(r.progress_.back(), 100);
  // The critical phase is entered once and left once; a second entry would lengthen the list.
  EXPECT_EQ(r.criticalChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(box.bootFlash().erases(), 1u);
  EXPECT_EQ(box.bootFlash().programs(), 1u);
  // The 3000-byte image went out in blocks of 1408 bytes and a rest.
  EXPECT_EQ(box.flashProgrammer().blocks(), 3u);

  // The tool's end restarted the box into its (new) loader.
  Connection again = blupdate::connect(usb());
  ASSERT_TRUE(again.identity);
  EXPECT_EQ(blupdate::versionText(again.identity->major, again.identity->minor), "1.06");
  // The link is released before the box is power-cycled and connected to again.
  again.link.reset();
  EXPECT_EQ(versionAfterRestart(box), "1.06");
}

TEST_F(UsbUpdate, ChoosesTheBoxBySerialNumberAndOnlyTesselProducts) {
  toolKey();
  plugBox(3, "111111");  // a Relay+ KV: never listed
  plugBox(4, "222222");
  plugBox(8, "333333");
  const auto boxes = blupdate::listUsbBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  // The list starts with an entry for whichever box comes first, so two boxes give three texts.
  EXPECT_EQ(blupdate::usbListTexts(boxes), (std::vector<std::string>{"1st Device", "222222", "333333"}));
  std::string error;
  auto link = blupdate::UsbLink::open(333333, &error);
  ASSERT_TRUE(link) << error;
  // Protection follows from the product: the box plugged as 8 is protected, the one plugged as 4
  // is not.
  EXPECT_EQ(link->protection(), blupdate::Protection::Yes);
  link = blupdate::UsbLink::open(222222, &error);
  ASSERT_TRUE(link) << error;
  EXPECT_EQ(link->protection(), blupdate::Protection::No);
  // A product left out of the list cannot be reached by its serial number either.
  EXPECT_FALSE(blupdate::UsbLink::open(111111, &error));
}

TEST_F(UsbUpdate, ProtectedC3IsUpdatedOnlyWithC3) {
  toolKey(0);
  auto& box = plugBox(8);
  {
    Connection c = blupdate::connect(usb());
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 0), "1.04 PROTECTED");
    EXPECT_TRUE(blupdate::refusal(c.identity, c.link->protection(), 0));
    // Same box and same connection as the line before; only the C3 value differs, and it alone
    // lifts the refusal.
    EXPECT_FALSE(blupdate::refusal(c.identity, c.link->protection(), 1));
  }
  // A plain Tessel+ KV beside it does not make it less protected, nor does
  // the C3 beside a plain box make that one protected.
  plugBox(4, "654321");
  {
    Connection c = blupdate::connect(usb(654321));
    ASSERT_TRUE(c.identity);
    EXPECT_FALSE(blupdate::refusal(c.identity, c.link->protection(), 0));
  }
  toolKey(1);
  Recorder r;
  // With two boxes plugged the serial number decides; the program count below proves that the C3
  // was the one written.
  ASSERT_TRUE(update(&r, {}, 123456)) << r.details;
  EXPECT_EQ(box.bootFlash().programs(), 1u);
}

TEST_F(UsbUpdate, IdentificationThatIsNotTheLoadersRefusesTheUpdate) {
  toolKey(1);
  auto& box = plugBox();
  std::vector<uint8_t> other(22, 0);
  other[0] = 0x16;
  other[18] = 0x01;  // code 0x0401: the firmware, not the loader
  other[19] = 0x04;
  // Carries the 0x16 that announces 22 bytes and a different code from the one above, but ends
  // after 20 bytes, so it must fail on its length.
  std::vector<uint8_t> shortAnswer(20, 0);
  shortAnswer[0] = 0x16;
  shortAnswer[18] = 0xFE;
  for (const auto& answer : {other, shortAnswer}) {
    box.overrideIdentification(answer);
    Connection c = blupdate::connect(usb());
    // The link must exist although the identification is rejected, since protection() is asked
    // through it.
    ASSERT_TRUE(c.link);
    EXPECT_EQ(blupdate::boxVersionText(c.identity, c.link->protection(), 1), "not available");
    EXPECT_TRUE(blupdate::refusal(c.identity, c.link->protection(), 1));
  }
  EXPECT_EQ(box.bootFlash().erases(), 0u);
}

// A fault before the erase: the tool stops, the box keeps its loader.
TEST_F(UsbUpdate, FaultsBeforeTheEraseLeaveTheOldLoader) {
  // The fault is a function because the cases act on different parts: one makes the box refuse a
  // programmer record, the others set faults in the flash programmer.
  struct Case {
    const char* name;
    std::function<void(boxsim::UsbBox&)> fault;
  };
  const Case cases[] = {
      {"a programmer record not answered", [](boxsim::UsbBox& b) { b.refuseRecord(2); }},
      {"block answers missing", [](boxsim::UsbBox& b) { b.flashProgrammer().setFaults({.blockFault = Block::Silent, .blockFaultFrom = 2}); }},
      {"a block refused", [](boxsim::UsbBox& b) { b.flashProgrammer().setFaults({.blockFault = Block::Reject}); }},
      {"a block answer cut short", [](boxsim::UsbBox& b) { b.flashProgrammer().setFaults({.blockFault = Block::Malformed, .blockFaultFrom = 3}); }},
  };
  toolKey();
  blupdate::UpdateLimits limits;
  // The faults without a count do not go away, so a small number of attempts only shortens the
  // wait for the failure.
  limits.blockAttempts = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's box together with its faults, so that the new one is alone on
    // the bus.
    boxes_.clear();
    auto& box = plugBox();
    c.fault(box);
    Recorder r;
    EXPECT_FALSE(update(&r, limits));
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.back(), blupdate::kStepFailed) << r.details;
    EXPECT_EQ(box.bootFlash().erases(), 0u);
    EXPECT_TRUE(box.bootFlash().bootable());
    // Beyond the counters, the old loader must still answer after a restart.
    EXPECT_EQ(versionAfterRestart(box), "1.04");
  }
}

TEST_F(UsbUpdate, AMissedBlockAnswerIsSentAgain) {
  toolKey();
  auto& box = plugBox();
  // The count of 1 limits the fault to a single answer, so the repeat of the second block gets
  // through.
  box.flashProgrammer().setFaults({.blockFault = Block::Silent, .blockFaultFrom = 2, .blockFaultCount = 1});
  Recorder r;
  ASSERT_TRUE(update(&r)) << r.details;
  // Three blocks for the image and one sent twice.
  EXPECT_EQ(box.flashProgrammer().blocks(), 4u);
  EXPECT_NE(r.details.find("not answered (attempt 1)"), std::string::npos) << r.details;
}

// Erase and program that never end or fail end the update within their
// bounds (here a few seconds; the tool's own are minutes).
TEST_F(UsbUpdate, EraseAndProgramFaultsEndTheUpdateWithinTheirBounds) {
  // The detail is a fragment that must occur in the report, so each case proves it failed for its
  // own reason and not for another.
  struct Case {
    const char* name;
    boxsim::FlashProgrammerFaults faults;
    const char* detail;
  };
  const Case cases[] = {
      {"erase never ends", {.eraseNeverEnds = true}, "erase: not done within"},
      {"erase fails", {.eraseFails = true}, "erase: the box reported status 2"},
      {"program never ends", {.programNeverEnds = true}, "programming: not done within"},
      {"unplug while programming", {.unplugAtProgramPoll = 2}, "programming"},
  };
  toolKey();
  blupdate::UpdateLimits limits;
  // The two cases that never end run until these bounds; with the default limits the test would
  // wait for minutes.
  limits.eraseMs = 1500;
  limits.programMs = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    auto& box = plugBox();
    box.flashProgrammer().setFaults(c.faults);
    Recorder r;
    EXPECT_FALSE(update(&r, limits));
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.back(), blupdate::kStepFailed);
    EXPECT_NE(r.details.find(c.detail), std::string::npos) << r.details;
    // The critical phase must be left on failure as well, not only after a finished write.
    EXPECT_EQ(r.criticalChanges.back(), false);
    // Erased and not written: the box starts nothing now.
    EXPECT_FALSE(box.bootFlash().bootable());
  }
}

TEST_F(UsbUpdate, ProgressWithTotalZeroOrDoneOverTotalStaysInRange) {
  toolKey();
  // One fault at a time: a total of zero would divide by zero, a done count above the total would
  // pass 100.
  for (auto faults : {boxsim::FlashProgrammerFaults{.progressTotalZero = true},
                      boxsim::FlashProgrammerFaults{.progressOverTotal = true}}) {
    boxes_.clear();
    auto& box = plugBox();
    box.flashProgrammer().setFaults(faults);
    Recorder r;
    ASSERT_TRUE(update(&r)) << r.details;
    for (int p : r.progress_) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
    }
  }
  // No percentage exists for a total of 0; a count above the total is held at 100, and 1 of 3 is
  // cut to 33.
  EXPECT_EQ(blupdate::progressPercent(5, 0), std::nullopt);
  EXPECT_EQ(blupdate::progressPercent(0xFFFFFFFF, 3), 100);
  EXPECT_EQ(blupdate::progressPercent(1, 3), 33);
}

TEST_F(UsbUpdate, ADamagedImageIsRefusedBeforeTheBoxIsTouched) {
  std::string text = bltest::bootImageText("1.07");
  // Flipping the lowest bit changes one character, for example '4' to '5', so the line keeps its
  // length and only its checksum stops matching.
  text[text.find('\n') - 1] ^= 1;  // the first line's checksum
  write(dir_.file("bad.h86"), text);
  blupdate::BootImage img;
  std::string error;
  EXPECT_FALSE(blupdate::readBootImage(dir_.file("bad.h86"), &img, &error));
  // The message must name the line, here the first, where the damage is.
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  write(dir_.file("cut.h86"), text.substr(0, text.size() / 2));
  EXPECT_FALSE(blupdate::readBootImage(dir_.file("cut.h86"), &img, &error));
}

}  // namespace
