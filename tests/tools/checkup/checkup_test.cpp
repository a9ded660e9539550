// The checkup tool's installation state, Quzar test and J2534 test against
// the simulator, compared as whole logs.
#include <filesystem>
#include <fstream>

#include "CheckupFixture.h"
#include "platform/registry.h"

namespace checkuptest {
namespace {

using checkup::Outcome;

// Drives the checkup core against simulated boxes and compares its log with the exact expected
// text, so an added, lost or reordered line fails. A case writes registry keys first, then calls
// tool(), whose first call creates the tool and logs the installation state. log() hands back the
// lines gathered so far and empties them, which is why the cases call it once just to discard that
// state block. A test is then run with input(...) and its Outcome, its log and the stored settings
// are checked. Paths changed in the registry afterwards reach the tool through refreshState().
constexpr const char* kBothInstalled =
    "Tessel+ KV Quzar is installed\n"
    "Tessel+ KV J2534-1 is installed\n"
    "\n";

// The full transcript of a good run over USB. The port line is 0 here because USB has no COM
// number; the serial case further down expects 7 for COM7.
constexpr const char* kQuzarUsbSuccess =
    "------------------------------------------------------------\n"
    "---  Quzar Test  ------------------------------------------\n"
    "Quzar DLL loaded\n"
    "Event registered\n"
    "\n"
    "Driver open request\n"
    "Driver opened\n"
    "\n"
    "Interface Info\n"
    "Interface Type:   2\n"
    "Port Number:      0\n"
    "Board Code:       0021\n"
    "Short Board Name: KV1U\n"
    "Long Board Name:  USB KV 1\n"
    "\n"
    "Device Info\n"
    "Firmware Code:       QZ-KV1U\n"
    "Short Firmware Name: CL21\n"
    "Version Code:        1.00\n"
    "Long Firmware Name:  Quzar CAN/K-line firmware (simulated)\n"
    "\n"
    "Driver closed\n"
    "Quzar DLL unloaded!\n"
    "---  Quzar Test SUCCESS  ----------------------------------\n"
    "\n";

// Walks a table of registry contents and checks the state derived from them. The J2534 line
// follows its own key and is independent of the other two, as the third row shows: one library
// reported absent, the other present.
TEST_F(CheckupTest, InstallationStateNeedsBothQuzarLibraries) {
  struct Case {
    bool usb, serial, j2534;
    const char* log;
  } cases[] = {
      {false, false, false,
       "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!\n\n"},
      {true, false, false,
       "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!\n\n"},
      // The serial path alone does not count: it is read only after the USB one.
      {false, true, true, "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is installed\n\n"},
      {true, true, true, kBothInstalled},
  };
  for (const Case& c : cases) {
    // Rows must start from an empty tree. Without this, the USB key written by row two would still
    // be there in row three, and {false, true, true} would then report the library as installed.
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "SOFTWARE");
    if (c.usb) installUsb();
    if (c.serial) installSerial();
    // Nothing in this test creates a file at this path, yet the rows expect "is installed": the
    // state comes from the registry value and not from loading the library.
    if (c.j2534) machineKey(std::string(testenv::kDeviceRoot) + kJ2534Name).setString("FunctionLibrary", "/x.so");
    // A new tool per row instead of the fixture's tool(), because a tool keeps the last path it
    // has read and would carry it into the next row. Its callback feeds lines_, the list log()
    // reads.
    checkup::Checkup tool([this](const std::string& l) { lines_.push_back(l); });
    tool.refreshState();
    // The streamed flags name the failing row: 011 is the one with the serial and J2534 keys but
    // no USB key.
    EXPECT_EQ(log(), c.log) << c.usb << c.serial << c.j2534;
    EXPECT_EQ(tool.state().quzarInstalled, c.usb && c.serial);
    // A test whose library is not installed does nothing and logs nothing.
    if (!tool.state().quzarInstalled) {
      // NotRun is a result of its own, distinct from Failed. The lines were emptied by the
      // comparison above, so the empty log below shows that not even a heading was written.
      EXPECT_EQ(tool.quzarTest(input("USB")), Outcome::NotRun);
      EXPECT_EQ(tool.fiveBaudTest(input("USB")), Outcome::NotRun);
      EXPECT_EQ(log(), "");
    }
  }
}

// Overwrites a valid library path with a value of another type and refreshes. The state turns to
// not installed while usbLibrary still holds the old path, so code that uses the path must look at
// quzarInstalled and not at whether the path is empty.
TEST_F(CheckupTest, RefreshKeepsAPathThatIsGoneButDisablesItsTest) {
  installQuzar();
  tool();
  EXPECT_EQ(log(), "Tessel+ KV Quzar is installed\nTessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!\n\n");
  machineKey(kUsbKey).setDword("Dll", 1);  // not a text any more
  // tool() returns the same object as before and does not read the registry again by itself; the
  // one state block expected below comes from this explicit refresh.
  tool().refreshState();
  EXPECT_EQ(log(), "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is NOT INSTALLED!!!!!!!!!!\n\n");
  EXPECT_FALSE(tool().state().quzarInstalled);
  EXPECT_EQ(tool().state().usbLibrary, testenv::libraryPath("QZ2kkv1u.so"));
}

TEST_F(CheckupTest, QuzarTestOverUsb) {
  installQuzar();
  plugUsb();
  tool();
  // Drops the installation state lines, so that the comparison below starts at the test's own
  // heading.
  log();
  EXPECT_EQ(tool().quzarTest(input("USB")), Outcome::Success);
  EXPECT_EQ(log(), kQuzarUsbSuccess);
  // The frame stores the interface.
  EXPECT_EQ(plat::reg::Key::open(plat::reg::Root::CurrentUser, kSettingsKey)->getDword("Interface"), 0u);
}

TEST_F(CheckupTest, AnswersAreTakenByTheirIdentifiersAndTextsByTheObjectsLength) {
  installQuzar();
  plugUsb();
  tool();
  log();
  // A general error indication first, then a device information of 12 bytes whose
  // firmware code fills its field without a terminator: the indication is
  // skipped, and nothing is read beyond the field or the object.
  const uint8_t debug[] = {7, 0x02, 0xFF, 'o', 'o', 'p', 's'};
  // The first byte is the object's own length: 3 leading bytes plus the 9 characters QZ-KV1UXY
  // make 12. The name, version and long name would lie behind that end, so their lines are
  // expected to be blank.
  const uint8_t shortInfo[] = {12, 0x02, 0x03, 'Q', 'Z', '-', 'K', 'V', '1', 'U', 'X', 'Y'};
  std::vector<uint8_t> answer(std::begin(debug), std::end(debug));
  // Both objects travel in one answer. The first is 7 bytes long, as its first byte says, so the
  // device information begins at offset 7 and is found by stepping over that length.
  answer.insert(answer.end(), std::begin(shortInfo), std::end(shortInfo));
  usbFirmware().answerNext(0x02, 0x02, answer);
  EXPECT_EQ(tool().quzarTest(input("USB")), Outcome::Success);
  const std::string got = log();
  // Compares the device block alone, but up to "Driver closed", so stray text after the four
  // fields would also fail.
  EXPECT_NE(got.find("Device Info\n"
                     "Firmware Code:       QZ-KV1UXY\n"
                     "Short Firmware Name: \n"
                     "Version Code:        \n"
                     "Long Firmware Name:  \n"
                     "\n"
                     "Driver closed\n"),
            std::string::npos)
      << got;
}

// Installs the libraries without plugging in a box, so loading succeeds and opening does not. The
// log is checked in three parts because the middle line is the library's own wording.
TEST_F(CheckupTest, QuzarTestWithoutABoxShowsTheLibrarysReasonAndGoesOn) {
  installQuzar();
  tool();
  log();
  EXPECT_EQ(tool().quzarTest(input("USB")), Outcome::Failed);
  const std::string got = log();
  // The open fails with the library's text; the later requests fail in the
  // library (no line: their waits time out) and the test ends FAILED.
  const std::string head =
      "------------------------------------------------------------\n"
      "---  Quzar Test  ------------------------------------------\n"
      "Quzar DLL loaded\n"
      "Event registered\n"
      "\n"
      "Driver open request\n"
      "Driver open failed!\n";
  // This has to be an ASSERT: if the log were shorter than head, the substr calls below would
  // start past its end and throw.
  ASSERT_EQ(got.substr(0, head.size()), head) << got;
  // The reason runs from the end of head to the next line break. Its wording is left open and it
  // just has to be non-empty.
  const std::string reason = got.substr(head.size(), got.find('\n', head.size()) - head.size());
  EXPECT_FALSE(reason.empty());
  // The first of the four line breaks ends the reason line; the other three are the blank lines of
  // the sections that got no answer.
  EXPECT_EQ(got.substr(head.size() + reason.size()),
            "\n"
            "\n"
            "\n"
            "\n"
            "Driver closed\n"
            "Quzar DLL unloaded!\n"
            "---  Quzar Test FAILED  -----------------------------------\n"
            "\n")
      << got;
}

TEST_F(CheckupTest, QuzarTestOverTheSerialLibrary) {
  installQuzar();
  startSerial();
  tool();
  log();
  EXPECT_EQ(tool().quzarTest(input("COM7")), Outcome::Success);
  // Differs from the USB transcript in four lines: port number, board code and the two board
  // names. The device block is the same.
  EXPECT_EQ(log(),
            "------------------------------------------------------------\n"
            "---  Quzar Test  ------------------------------------------\n"
            "Quzar DLL loaded\n"
            "Event registered\n"
            "\n"
            "Driver open request\n"
            "Driver opened\n"
            "\n"
            "Interface Info\n"
            "Interface Type:   2\n"
            "Port Number:      7\n"
            "Board Code:       0017\n"
            "Short Board Name: QUO_\n"
            "Long Board Name:  TesselKV 232 - QUO\n"
            "\n"
            "Device Info\n"
            "Firmware Code:       QZ-KV1U\n"
            "Short Firmware Name: CL21\n"
            "Version Code:        1.00\n"
            "Long Firmware Name:  Quzar CAN/K-line firmware (simulated)\n"
            "\n"
            "Driver closed\n"
            "Quzar DLL unloaded!\n"
            "---  Quzar Test SUCCESS  ----------------------------------\n"
            "\n");
}

// Three ways in which loading goes wrong, told apart by the log. An unload line appears just in
// the third, where the library was really loaded before its functions were looked up.
TEST_F(CheckupTest, QuzarLibraryThatCannotBeLoadedOrLacksAFunction) {
  installQuzar();
  // A "library" that is not one, and a real library without the Quzar exports.
  std::ofstream(dir_.file("broken.so")) << "not a library";
  // The texts are std::string because they are joined with a temporary directory's path at run
  // time; plain pointers into those temporaries would dangle.
  struct Case {
    std::string path;
    std::string log;
  } cases[] = {
      {dir_.file("missing.so"),
       "Could not load " + dir_.file("missing.so") + "  - LastError: 126\n"
       "---  Quzar Test FAILED  -----------------------------------\n\n"},
      {dir_.file("broken.so"),
       "Could not load " + dir_.file("broken.so") + "  - LastError: 193\n"
       "---  Quzar Test FAILED  -----------------------------------\n\n"},
      {testenv::libraryPath("linknet.so"),
       "Quzar DLL loaded\n"
       "Could not get function pointers!\n"
       "Quzar DLL unloaded!\n"
       "---  Quzar Test FAILED  -----------------------------------\n\n"},
  };
  for (const Case& c : cases) {
    // Replaces the USB path alone. The serial path from installQuzar() stays, so the tool still
    // counts as installed and the test runs and ends Failed instead of NotRun.
    machineKey(kUsbKey).setString("Dll", c.path);
    // The tool is shared by the rows and takes the new path at a refresh. In the first row tool()
    // also logs the state on creation, so two blocks are discarded below.
    tool().refreshState();
    log();
    EXPECT_EQ(tool().quzarTest(input("USB")), Outcome::Failed);
    EXPECT_EQ(log(),
              "------------------------------------------------------------\n"
              "---  Quzar Test  ------------------------------------------\n" +
                  c.log);
  }
}

// Leaves the Quzar keys out, which shows that this test does not depend on them. Reading the state
// log first also empties it for the comparison that follows.
TEST_F(CheckupTest, J2534TestReadsTheThreeVersions) {
  installJ2534();
  tool();
  EXPECT_EQ(log(), "Tessel+ KV Quzar is NOT INSTALLED!!!!!!!!!!\nTessel+ KV J2534-1 is installed\n\n");
  EXPECT_EQ(tool().j2534Test(input("USB")), Outcome::Success);
  EXPECT_EQ(log(),
            "------------------------------------------------------------\n"
            "---  J2534-1 Test  -----------------------------------------\n"
            "J2534-1 DLL loaded\n"
            "Tessel+ KV J2534-1 Device opened\n"
            "\n"
            "Firmware version: 1.00 SIM\n"
            "DLL version:      2.9.0.0\n"
            "API version:      04.04\n"
            "\n"
            "Tessel+ KV J2534-1 Device closed\n"
            "J2534-1 DLL unloaded!\n"
            "---  J2534-1 Test SUCCESS  ---------------------------------\n"
            "\n");
}

// Three failures in a fixed order, since the box is dropped halfway and not brought back. The last
// one does not need it: the function lookup fails before an open is tried.
TEST_F(CheckupTest, J2534OpenFailures) {
  installJ2534();
  tool();
  log();
  const std::string head =
      "------------------------------------------------------------\n"
      "---  J2534-1 Test  -----------------------------------------\n"
      "J2534-1 DLL loaded\n";
  const std::string tail =
      "J2534-1 DLL unloaded!\n"
      "---  J2534-1 Test FAILED  ----------------------------------\n"
      "\n";
  // ERR_FAILED: the library's last-error text. "COM3" names an interface
  // the device key does not have.
  EXPECT_EQ(tool().j2534Test(input("COM3")), Outcome::Failed);
  EXPECT_EQ(log(), head + "Last Error:\ncreate device instance failed\n\n" + tail);
  // The chosen interface is stored even though the test failed: COM3 is index 3.
  EXPECT_EQ(plat::reg::Key::open(plat::reg::Root::CurrentUser, kSettingsKey)->getDword("Interface"), 3u);
  // Any other result: the box is not there.
  j2534Box_.reset();
  EXPECT_EQ(tool().j2534Test(input("USB")), Outcome::Failed);
  EXPECT_EQ(log(), head + "PassThruOpen failed!\n" + tail);
  // A library without the J2534 exports.
  machineKey(std::string(testenv::kDeviceRoot) + kJ2534Name)
      .setString("FunctionLibrary", testenv::libraryPath("QZ2kkv1u.so"));
  // The changed path takes effect with this refresh; the state lines it logs are discarded so that
  // head matches from the first character.
  tool().refreshState();
  log();
  EXPECT_EQ(tool().j2534Test(input("USB")), Outcome::Failed);
  EXPECT_EQ(log(), head + "Could not get function pointers!\n" + tail);
}

// Checks what load() makes of absent, valid and unusable values. A bad interface falls back to
// index 0 and is not reported as an error.
TEST_F(CheckupTest, SettingsAreReadBackAsTheDialogStartsWithThem) {
  using plat::reg::Key;
  using plat::reg::Root;
  EXPECT_EQ(checkup::Settings::load().interfaceIndex, 0);
  // 20 is the highest index accepted: 0 stands for USB and 1 to 20 for the COM ports, so 20 reads
  // as COM20 and 21 falls back.
  Key::create(Root::CurrentUser, kSettingsKey).setDword("Interface", 20);
  Key::create(Root::CurrentUser, kSettingsKey).setString("ECU Address", "33");
  Key::create(Root::CurrentUser, kSettingsKey).setDword("5Baud Mode", 7);
  auto in = checkup::Settings::load();
  EXPECT_EQ(in.interfaceIndex, 20);
  EXPECT_EQ(checkup::interfaceName(in.interfaceIndex), "COM20");
  // The address is kept as the text that was typed and is not converted here.
  EXPECT_EQ(in.ecuAddress, "33");
  EXPECT_EQ(in.mode, 7u);
  // 21 or more, another type, or none selected (-1): "USB".
  for (uint32_t stored : {21u, 0xFFFFFFFFu}) {
    // 0xFFFFFFFF is the 32-bit form of -1, so it has to be caught by the same range rule as 21.
    Key::create(Root::CurrentUser, kSettingsKey).setDword("Interface", stored);
    EXPECT_EQ(checkup::Settings::load().interfaceIndex, 0);
  }
  // The text "3" is not converted to index 3; a value of the wrong type counts as none.
  Key::create(Root::CurrentUser, kSettingsKey).setString("Interface", "3");
  EXPECT_EQ(checkup::Settings::load().interfaceIndex, 0);
}

}  // namespace
}  // namespace checkuptest
