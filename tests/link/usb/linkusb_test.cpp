// linkusb.so loaded by path against simulated boxes on a bus folder of the
// test's own: discovery, the device open, the firmware start by each route,
// faults, and removal.
#include <chrono>
#include <cstring>
#include <thread>

#include "support/UsbFixture.h"
#include "platform/sync.h"

namespace {

using boxsim::UsbBox;
using boxsim::UsbBoxConfig;
using usbtest::kKey;
using usbtest::makeFirmware;

// Each test plugs simulated boxes into a bus, writes the settings under kKey with configure, and
// calls the library through function pointers held by the fixture. Init opens and starts a box and
// hands back the connection id that the later calls take, up to Deinit. The return code is then
// compared with what the box counted, which version it runs and what the trace says, since one
// code can stand for several causes. The library keeps state between connections, such as the
// download counter, so a test that needs a fresh start unloads it, loads it again and looks up the
// functions it calls once more.
class LinkUsb : public usbtest::LinkUsbTest {};

// ---- discovery -----------------------------------------------------------

TEST_F(LinkUsb, FindDeviceFollowsProductsClassesAndSelectors) {
  // Both boxes stay attached through all the cases, so settings and selector alone decide the
  // result: 0 for a box found, 55 for none.
  plugBox({.productId = 8, .serial = "123456"});
  plugBox({.productId = 3, .serial = "222222", .interfaceClass = std::string(plat::dev::kClassB)});
  struct Case {
    const char* name;
    std::optional<uint32_t> device;
    std::vector<uint32_t> list;
    const char* selector;
    uint32_t expected;
  } cases[] = {
      {"list holds the attached product", std::nullopt, {4, 8}, "", 0},
      {"list without it", std::nullopt, {4}, "", 55},
      {"USB Device 3 does not match a Tessel", 3, {}, "", 0},  // the class-B box of product 3
      {"USB Device 4 never matches (lists only)", 4, {}, "", 55},
      {"selector names the box", std::nullopt, {8}, "USB:00123456", 0},
      {"selector names another box", std::nullopt, {8}, "USB:00123457", 55},
      {"selector 0 is any box", 3, {}, "0", 0},
      {"serial of the class-B box", 3, {}, "222222", 0},
      {"no product settings", std::nullopt, {}, "", 55},
  };
  for (const auto& c : cases) {
    auto p = configure(0);
    // Both product settings are dropped first, so that a case sees just what it sets itself and
    // the last case really has neither.
    p.removeValue("USB Device");
    p.removeValue("USB Devices");
    if (c.device) p.setDword("USB Device", *c.device);
    if (!c.list.empty()) {
      // The list is stored as raw 32-bit words without a count: {4, 8} becomes the eight bytes 4 0
      // 0 0 8 0 0 0, as other tests write them out by hand.
      std::vector<uint8_t> bytes(c.list.size() * 4);
      std::memcpy(bytes.data(), c.list.data(), bytes.size());
      p.setBinary("USB Devices", bytes);
    }
    EXPECT_EQ(FindDevice(kKey, c.selector), c.expected) << c.name;
  }
  // A key that does not exist gives the same answer as a box that is not there.
  EXPECT_EQ(FindDevice("Software\\NoSuchKey", ""), 55u);
}

// Without permission the serial number cannot be read and the box cannot be
// opened: FindDevice and Init say so (-20), and the trace names the box, the
// system's error text and the udev rule.
TEST_F(LinkUsb, BoxWithoutPermissionIsReportedAsSuch) {
  plugBox({.productId = 8, .serial = "123456", .hostDenied = true});
  configure(0).setBinary("USB Devices", {8, 0, 0, 0});
  // FindDevice returns an unsigned number, so -20 arrives as 4294967276 and is cast back before
  // the comparison.
  EXPECT_EQ(static_cast<int32_t>(FindDevice(kKey, "123456")), -20);
  // The denial is reported without a serial number to look for as well, instead of the plain 55.
  EXPECT_EQ(static_cast<int32_t>(FindDevice(kKey, "")), -20);
  uint32_t id = 0;
  EXPECT_EQ(Init(&id, kKey, "123456", 0), -20);
  const std::string t = flushedTrace();
  EXPECT_NE(t.find("no permission for the USB box"), std::string::npos) << t;
  EXPECT_NE(t.find("70-quarvo.rules"), std::string::npos) << t;
  // A box this user may open is still found next to it.
  plugBox({.productId = 8, .serial = "222222"});
  // The denied box is still plugged in, so the search has to go on past it to the one that
  // matches.
  EXPECT_EQ(FindDevice(kKey, "222222"), 0u);
}

// A box in its bootloader is on the bus as product 0xF009, not 13. The setting for 13 accepts it
// all the same, while the setting for 3 must not take it for one of its own.
TEST_F(LinkUsb, FindDeviceOpensTheBootloaderDeviceOnlyForA2G) {
  plugBox({.productId = 13, .serial = "00004711", .inBootloader = true});
  configure(13);
  EXPECT_EQ(FindDevice(kKey, ""), 0u);
  configure(3);
  EXPECT_EQ(FindDevice(kKey, ""), 55u);
}

// ---- start without download ------------------------------------------------

TEST_F(LinkUsb, EqualVersionsStartWithoutDownloadAndFillHwSwInfo) {
  // The box already runs the version that the file below carries, which is what lets Init finish
  // with no download.
  auto& box = plugBox({.productId = 4, .serial = "4711", .runningVersion = "2.10"});
  auto p = configure(0, makeFirmware(dir_.file("fw.h86"), "2.10"));
  p.setBinary("USB Devices", {4, 0, 0, 0, 8, 0, 0, 0});
  p.setString("DeviceId", "4711");
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(box.downloads(), 0u);
  HwSwInfo info{};
  GetHwSwInfo(id, &info);
  // The unary plus hands the macro a copy of the number, so no reference is bound to the member
  // itself, which a packed struct would not allow.
  EXPECT_EQ(+info.serialNumber, 4711u);
  EXPECT_STREQ(info.textArea + 5, "2.10");
  EXPECT_EQ(+info.firmwareCode, 0x0401);
  EXPECT_NE(GetEvent(id), 0u);
  EXPECT_EQ(ShowBalloon(id, "text", "title", 1), 1);
  // An id that no connection has gives 0 and touches nothing else.
  EXPECT_EQ(ShowBalloon(99, "text", "title", 1), 0);

  char version[80] = "";
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 1);
  EXPECT_STREQ(version, "2.10");
  // The buffer is input as well as output: this request text makes the call read the file named by
  // BLUpdateFile instead of the one named by Firmware.
  strcpy(version, "GetBLUpdateVersion");
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 0);  // no BLUpdateFile
  // A failed call leaves the buffer as it was. The next call relies on that, as it repeats the
  // request without filling the buffer again.
  EXPECT_STREQ(version, "GetBLUpdateVersion");
  p.setString("BLUpdateFile", makeFirmware(dir_.file("bl.h86"), "1.07"));
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, version), 1);
  EXPECT_STREQ(version, "1.07");
  EXPECT_EQ(Deinit(id), 1);
  // The first Deinit has ended the id, so a second one finds no connection and answers 0.
  EXPECT_EQ(Deinit(id), 0);
}

// The settings are broken and repaired one at a time, so each Init gets one check further: -1
// without the key, -2 without a needed value, -4 when no device could be opened.
TEST_F(LinkUsb, RegistryFailuresGiveTheirCodes) {
  uint32_t id = 0;
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -1);
  auto p = configure(3);
  p.removeValue("Firmware");
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -2);
  // No such file is written. The name is enough here, because the missing BC and the failed open
  // are both reported before the file matters.
  p.setString("Firmware", "x.h86");
  p.removeValue("BC");
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -2);
  p.setString("BC", "42");
  p.setDword("USB Device", 77);
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -4);
  p.setDword("USB Device", 3);
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -4);  // nothing attached
  // An unknown product and an absent box share the code -4, so the trace has to tell the two
  // apart.
  EXPECT_NE(flushedTrace().find("USB Device ID = 77"), std::string::npos);
  EXPECT_NE(flushedTrace().find("m_hPort = CreateFile() failed"), std::string::npos);
}

// ---- Tessel+ KV: LoadToRAM_TesselpKV ----------------------------------------

TEST_F(LinkUsb, TesselLoaderTakesTheDownloadAndRunsTheFileVersion) {
  auto& box = plugBox({.productId = 4, .serial = "123456"});
  configure(0, makeFirmware(dir_.file("fw.h86"), "2.10", 1000)).setBinary("USB Devices", {4, 0, 0, 0});
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, "123456", 0), 0) << flushedTrace();
  EXPECT_EQ(box.program(), UsbBox::Program::Firmware);
  EXPECT_EQ(box.runningVersion(), "2.10");
  EXPECT_EQ(runningOf(id), "2.10");
  EXPECT_EQ(box.downloads(), 1u);
  // In whole numbers 1000 / 48 is 20. It is a lower bound, so the test does not depend on how the
  // last records are cut.
  EXPECT_GE(box.recordsReceived(), 1000u / 48);
  // A second connection in the same process never downloads again.
  uint32_t second = 0;
  EXPECT_EQ(Init(&second, kKey, "123456", 0), 0);
  // The first connection is still open, so the second gets an id of its own.
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(box.downloads(), 1u);
}

// A Tessel under the older driver class (kind 1) takes its download too:
// the records' answers are awaited on the data event as with kind 2.
TEST_F(LinkUsb, TesselLoaderUnderTheOlderDriverClassTakesTheDownload) {
  auto& box = plugBox({.productId = 4, .serial = "123456", .interfaceClass = std::string(plat::dev::kClassB)});
  configure(0, makeFirmware(dir_.file("fw.h86"), "2.10", 1000)).setBinary("USB Devices", {4, 0, 0, 0});
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, "123456", 0), 0) << flushedTrace();
  EXPECT_EQ(box.program(), UsbBox::Program::Firmware);
  EXPECT_EQ(runningOf(id), "2.10");
  EXPECT_EQ(box.downloads(), 1u);
}

TEST_F(LinkUsb, TesselLoaderOlderThan103IsReportedAsMinus19) {
  plugBox({.productId = 4, .loaderMinor = 2});
  configure(0, makeFirmware(dir_.file("fw.h86"), "2.10")).setBinary("USB Devices", {4, 0, 0, 0});
  uint32_t id = 0;
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -19);
  // The id is handed out even though the start failed, so the caller still has a connection to end
  // with Deinit.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Deinit(id), 1);
  EXPECT_NE(flushedTrace().find("Bootloader version less then 1.03"), std::string::npos);
}

// A file that cannot be read and a loader that refuses a record end in the same code. What differs
// is how far the transfer got, and the box's own counters show that.
TEST_F(LinkUsb, DownloadFaultsEndInMinus14AndTheBoxKeepsItsLoader) {
  struct Case {
    const char* name;
    bool corruptFile;
    uint32_t refuse;
  } cases[] = {{"corrupted file", true, 0}, {"loader refuses a record", false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib_.unload();
    lib_ = plat::Library::load(testenv::libraryPath("linkusb.so"));  // download counter 0 again
    // A pointer into the unloaded module is dead, so Init must be looked up again before its next
    // call.
    Init = lib_.function<InitFn>("Init");
    // The box belongs to one pass of the loop, so its counters start at zero for each case.
    auto box = std::make_unique<UsbBox>(bus_, UsbBoxConfig{.productId = 4});
    ASSERT_TRUE(box->plug());
    std::string file = makeFirmware(dir_.file("fw.h86"), "2.10");
    if (c.corruptFile) {
      std::string text = testenv::readFile(file);
      // Q is no hexadecimal digit. That the box receives no record at all shows that the file is
      // read and checked as a whole before the first one is sent.
      text[20] = 'Q';
      // The unnamed stream closes at the end of this statement, so the changed text is on disk
      // before Init reads it.
      std::ofstream(file) << text;
    }
    configure(0, file).setBinary("USB Devices", {4, 0, 0, 0});
    box->refuseRecord(c.refuse);
    uint32_t id = 0;
    EXPECT_EQ(Init(&id, kKey, nullptr, 0), -14);
    EXPECT_EQ(box->program(), UsbBox::Program::Loader);
    // A download counts once it is complete: the refused one has begun, yet leaves the count at 0.
    EXPECT_EQ(box->downloads(), 0u);
    if (c.corruptFile) {
      EXPECT_EQ(box->recordsReceived(), 0u);  // nothing half-sent
    }
  }
  EXPECT_NE(flushedTrace().find("LoadToRAM_TesselpKV()"), std::string::npos);
}

// ---- Relay+ KV: LoadToRAM ---------------------------------------------------

TEST_F(LinkUsb, RelayRamDownloadWithAndWithoutReload) {
  auto& box = plugBox({.productId = 3, .runningVersion = "2.10"});
  auto p = configure(3, makeFirmware(dir_.file("fw.h86"), "2.11", 3000));
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  EXPECT_EQ(box.runningVersion(), "2.11");
  EXPECT_EQ(runningOf(id), "2.11");
  EXPECT_EQ(box.downloads(), 1u);
  EXPECT_GE(box.recordsReceived(), 3u);  // blocks of at most 1400 + one record
  Deinit(id);

  // Same version, ReloadFirmware forces a download, but only once per library.
  lib_.unload();
  lib_ = plat::Library::load(testenv::libraryPath("linkusb.so"));
  Init = lib_.function<InitFn>("Init");
  // The box still runs 2.11 from the first part, the same version as the file, so this setting
  // alone can cause the second download.
  p.setDword("ReloadFirmware", 1);
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  // The box outlives the reload of the library and keeps counting: one download from each loaded
  // copy makes 2.
  EXPECT_EQ(box.downloads(), 2u);
}

TEST_F(LinkUsb, RelayWithoutReloadAndEqualVersionDownloadsNothing) {
  auto& box = plugBox({.productId = 3, .runningVersion = "2.11"});
  configure(3, makeFirmware(dir_.file("fw.h86"), "2.11"));
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  EXPECT_EQ(box.downloads(), 0u);
  // No record at all may arrive, which also rules out a download that was begun and broken off.
  EXPECT_EQ(box.recordsReceived(), 0u);
}

TEST_F(LinkUsb, RelayOpensThroughClassBWhenClassAIsMissing) {
  auto& box = plugBox({.productId = 3, .interfaceClass = std::string(plat::dev::kClassB),
                       .runningVersion = "2.11"});
  // The file differs from the running 2.11, so the start must not just open the box but also carry
  // a whole download over this class.
  configure(3, makeFirmware(dir_.file("fw.h86"), "2.12"));
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  EXPECT_EQ(box.runningVersion(), "2.12");
}

// ---- Relay+ KV 2G: flash policy, reset with re-enumeration -----------------

TEST_F(LinkUsb, UseFlashOneChoosesFlashRamOrNothingByVersion) {
  // The file is 2.10 in each case. Flash 2.09 is older, so the file goes to flash; 2.11 is newer,
  // so the file runs from RAM and flash stays as it is; 2.10 is equal, so nothing is sent.
  struct Case {
    const char* flash;
    bool toFlash;
    bool download;
  } cases[] = {{"2.09", true, true}, {"2.11", false, true}, {"2.10", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flash);
    lib_.unload();
    lib_ = plat::Library::load(testenv::libraryPath("linkusb.so"));
    Init = lib_.function<InitFn>("Init");
    // This loop ends its connections too, so Deinit must come from the same loaded copy as Init.
    Deinit = lib_.function<DeinitFn>("Deinit");
    UsbBox box(bus_, {.productId = 13, .serial = "00004711", .flashVersion = c.flash});
    ASSERT_TRUE(box.plug());
    configure(13, makeFirmware(dir_.file("fw.h86"), "2.10")).setDword("UseFlash", 1);
    uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
    EXPECT_EQ(box.downloads(), c.download ? 1u : 0u);
    EXPECT_EQ(box.flashVersion(), c.toFlash ? "2.10" : c.flash);
    // After the RAM download the two versions differ: the box runs 2.10 while its flash still
    // holds 2.11.
    EXPECT_EQ(box.runningVersion(), c.download ? "2.10" : c.flash);
    EXPECT_EQ(Deinit(id), 1);
    // The connection has ended by now, so this removal is not seen by it, and the next case starts
    // with its own box alone.
    box.unplug();
  }
}

TEST_F(LinkUsb, UseFlashTwoWritesTheKeyAndFlashes) {
  auto& box = plugBox({.productId = 13, .serial = "00004711", .flashVersion = "2.01"});
  auto p = configure(13, makeFirmware(dir_.file("fw.h86"), "2.10"));
  p.setDword("UseFlash", 2);
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  // The value 2 is used up by the start and read back as 1. Flash 2.01 is older than the file and
  // would be written under 1 as well, so the changed key is what tells the two settings apart.
  EXPECT_EQ(p.getDword("UseFlash"), 1u);
  EXPECT_EQ(box.flashVersion(), "2.10");
  EXPECT_GE(box.enumerations(), 2u);  // the reset into the loader re-enumerated
}

TEST_F(LinkUsb, UnknownUseFlashIsMinus15) {
  plugBox({.productId = 13, .serial = "00004711", .flashVersion = "2.01"});
  // The flash is older than the file, so a download would be due; the unknown value stops the
  // start before that question counts.
  configure(13, makeFirmware(dir_.file("fw.h86"), "2.10")).setDword("UseFlash", 5);
  uint32_t id = 0;
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -15);
}

// ---- the bootloader device -------------------------------------------------

TEST_F(LinkUsb, BootloaderDeviceTakesTheImageAndTheBoxReturnsAsProduct13) {
  auto& box = plugBox({.productId = 13, .serial = "00004711", .inBootloader = true});
  configure(13, makeFirmware(dir_.file("fw.h86"), "3.00", 16016, 0));
  box.repeatBlock(1);  // the first data block is asked for again
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  // The box leaves as 0xF009 and comes back as 13 before Init returns, so the id already belongs
  // to the box in its new form and can be asked for its version.
  EXPECT_EQ(box.currentProduct(), 13u);
  EXPECT_EQ(box.flashVersion(), "3.00");
  EXPECT_EQ(runningOf(id), "3.00");
  // The box counts arrivals, not different blocks: two blocks with the first sent twice make
  // three.
  EXPECT_EQ(box.recordsReceived(), 3u);  // counters 2 (twice) and 1
  EXPECT_NE(flushedTrace().find("---> QUARVO BL detected"), std::string::npos);
}

TEST_F(LinkUsb, BootloaderRefusingABlockIsMinus4) {
  auto& box = plugBox({.productId = 13, .serial = "00004711", .inBootloader = true});
  configure(13, makeFirmware(dir_.file("fw.h86"), "3.00", 9000, 0));
  box.refuseRecord(1);
  uint32_t id = 0;
  // The code is that of a device that could not be opened, as the box never came back as product
  // 13. The trace names the real cause.
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -4);
  EXPECT_EQ(box.currentProduct(), 0xF009u);
  EXPECT_NE(flushedTrace().find("via QUARVO Bootloader failed"), std::string::npos);
}

// ---- removal ---------------------------------------------------------------

TEST_F(LinkUsb, UnpluggedBoxStopsTheConnectionAndReadsStayQuiet) {
  auto& box = plugBox({.productId = 4, .runningVersion = "2.10"});
  configure(0, makeFirmware(dir_.file("fw.h86"), "2.10")).setBinary("USB Devices", {4, 0, 0, 0});
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), 0) << flushedTrace();
  // A device command goes through (the firmware answers 0x06 with its version).
  const uint8_t frame[] = {0x01, 0x00, 0x00, 0x00, 0x06, 0x02};
  ASSERT_EQ(Write(id, frame, sizeof frame), sizeof frame);
  // With automatic reset a successful wait takes the signal away, so the second wait below cannot
  // be satisfied by the one for this answer.
  auto event = plat::Event::borrow(GetEvent(id), plat::Reset::Auto);
  ASSERT_TRUE(event.wait(2000));
  uint8_t buf[4200];
  EXPECT_GT(Read(id, buf, sizeof buf), 6u);

  box.unplug();
  ASSERT_TRUE(event.wait(2000));  // removal wakes the reader
  EXPECT_EQ(Read(id, buf, sizeof buf), 0u);
  EXPECT_NE(flushedTrace().find("TestDriver: Device not present"), std::string::npos);
  // The size is taken after the read that found the box gone, since that read writes to the trace
  // itself. From here on the trace must not grow.
  const size_t traced = flushedTrace().size();
  EXPECT_EQ(Read(id, buf, sizeof buf), 0u);
  EXPECT_EQ(Write(id, frame, sizeof frame), 0u);
  // A late line from another thread gets time to appear; without the pause the comparison could
  // pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(flushedTrace().size(), traced);  // the closed handle traces nothing
  // Removal closes the device but not the connection: the id stays known until the caller ends it.
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkUsb, RemovalInTheMiddleOfADownloadFailsTheStart) {
  auto& box = plugBox({.productId = 4});
  configure(0, makeFirmware(dir_.file("fw.h86"), "2.10", 2000)).setBinary("USB Devices", {4, 0, 0, 0});
  // Records here carry at most 48 bytes, so 2000 bytes need more than 40 of them, and losing the
  // box after 5 falls well inside the download.
  box.unplugAfterRecords(5);
  uint32_t id = 0;
  EXPECT_EQ(Init(&id, kKey, nullptr, 0), -14);
  EXPECT_EQ(Deinit(id), 1);
}

}  // namespace
