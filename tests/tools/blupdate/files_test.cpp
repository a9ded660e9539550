// What the tool reads before it talks to a box: the file's version, the
// file to be written and its stored choice, list entries and selections.
#include <gtest/gtest.h>

#include "BlFixture.h"
#include "BoxList.h"
#include "Wizard.h"

namespace {

using blupdate::fileVersion;
using blupdate::versionText;

class Files : public bltest::BlTest {};

TEST_F(Files, VersionOfAFileFromItsLast40Bytes) {
  struct Case {
    const char* name;
    std::string tail;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"major and minor", "Version 1.06\n", "1.06"},
      {"lower case, no space", ";version2.1", "2.01"},
      {"major only: the minor is 0", "VERSION 2\n", "2.00"},
      {"no number", "Version x\n", std::nullopt},
      {"no version text", "the end\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("v.h86");
    write(path, ":00000001FF\n" + c.tail);
    auto v = fileVersion(path);
    ASSERT_EQ(v.has_value(), c.version.has_value());
    if (v) {
      EXPECT_EQ(versionText(v->major, v->minor), *c.version);
    }
  }
  // A version text further back than 40 bytes is not read.
  write(dir_.file("far.h86"), "Version 9.99\n" + std::string(60, ';') + "\n");
  EXPECT_FALSE(fileVersion(dir_.file("far.h86")));
  EXPECT_FALSE(fileVersion(dir_.file("missing.h86")));
}

TEST_F(Files, FileToWriteAndItsStoredChoice) {
  // Without the key: the shipped image, and a choice is kept but not stored.
  EXPECT_EQ(blupdate::fileToWrite(std::nullopt, files_), files_.defaultImage);
  auto key = toolKey();
  key.setString("Firmware Bootloader", dir_.file("site.h86"));
  EXPECT_EQ(blupdate::fileToWrite(std::nullopt, files_), dir_.file("site.h86"));
  EXPECT_EQ(blupdate::fileToWrite(dir_.file("mine.h86"), files_), dir_.file("mine.h86"));

  write(dir_.file("mine.h86"), bltest::bootImageText("2.01"));
  blupdate::WizardCore core([](const blupdate::Notification&) {}, folder_);
  EXPECT_EQ(core.file(), dir_.file("site.h86"));
  core.chooseFile(dir_.file("mine.h86"));
  EXPECT_EQ(core.file(), dir_.file("mine.h86"));
  EXPECT_EQ(core.fileVersionText(), "2.01");
  EXPECT_EQ(key.getString("Firmware Selected"), dir_.file("mine.h86"));
  // A cancelled choice changes nothing.
  core.chooseFile("");
  EXPECT_EQ(core.file(), dir_.file("mine.h86"));
  // The stored choice is where the next file dialog starts, not the file
  // to be written of the next start.
  blupdate::WizardCore next([](const blupdate::Notification&) {}, folder_);
  EXPECT_EQ(next.file(), dir_.file("site.h86"));
  EXPECT_EQ(next.storedChoice(), dir_.file("mine.h86"));
}

TEST_F(Files, SettingsKeyIsNeverCreated) {
  blupdate::WizardCore core([](const blupdate::Notification&) {}, folder_);
  core.chooseInterface(blupdate::Interface::Rs232);
  core.chooseFile(dir_.file("mine.h86"));
  EXPECT_FALSE(plat::reg::Key::open(plat::reg::Root::LocalMachine, blupdate::kSettingsKey));
}

TEST_F(Files, InterfaceChoiceFollowsWhatIsThere) {
  auto key = toolKey();
  // Nothing on USB: its list says "not available".
  {
    blupdate::WizardCore core([](const blupdate::Notification&) {}, folder_);
    EXPECT_FALSE(core.usbAvailable());
    EXPECT_EQ(blupdate::usbListTexts(core.usbBoxes()), (std::vector<std::string>{"not available"}));
    if (!core.comAvailable()) {  // the machine may have serial ports of its own
      EXPECT_EQ(blupdate::comListTexts(core.comPorts()), (std::vector<std::string>{"not available"}));
    }
  }
  // USB stored, no box on USB, a port there: RS-232, written back; the
  // stored port is preselected.
  key.setDword("Interface", 0);
  key.setDword("Comport", 5);
  startSerialBox(5);
  {
    blupdate::WizardCore core([](const blupdate::Notification&) {}, folder_);
    EXPECT_EQ(core.interface(), blupdate::Interface::Rs232);
    EXPECT_EQ(key.getDword("Interface"), 1u);
    ASSERT_TRUE(core.comAvailable());
    EXPECT_EQ(core.comPorts().at(static_cast<size_t>(core.preselectedComIndex())).name, "COM5");
  }
  // A box on USB too: the stored RS-232 stays.
  plugBox(8);
  {
    blupdate::WizardCore core([](const blupdate::Notification&) {}, folder_);
    EXPECT_EQ(core.interface(), blupdate::Interface::Rs232);
    EXPECT_TRUE(core.protectedListed());
  }
}

TEST(Selections, ListTextsBecomeNumbers) {
  EXPECT_EQ(blupdate::usbSelection("1st Device"), 0u);
  EXPECT_EQ(blupdate::usbSelection("004711"), 4711u);
  EXPECT_EQ(blupdate::usbSelection(""), 0u);
  EXPECT_EQ(blupdate::comSelection("COM3"), 3u);
  EXPECT_EQ(blupdate::comSelection("com12"), 12u);
  EXPECT_EQ(blupdate::comSelection(""), 0u);
  EXPECT_EQ(blupdate::comSelection("not available"), 0u);
}

TEST(Selections, ProductAndSerialOfADevicePath) {
  const std::string path = "\\\\?\\usb#vid_ffff&pid_0008#004711#{7B3E1C52-9D4A-4E86-A1F0-3C5D8E2B6A94}";
  EXPECT_EQ(blupdate::productOfPath(path), 8u);
  EXPECT_EQ(blupdate::serialOfPath(path), "004711");
  EXPECT_EQ(blupdate::serialOfPath("\\\\?\\usb#vid_ffff&pid_0008#12345678#{x}"), "");
  EXPECT_EQ(blupdate::productOfPath("\\\\?\\usb#vid_ffff&pid_00G8#1#{x}"), std::nullopt);
  EXPECT_EQ(blupdate::productOfPath("short"), std::nullopt);
}

}  // namespace
