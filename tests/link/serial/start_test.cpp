// The start of a serial connection: identification, the decision to
// download, the three bootstrap stages into RAM or flash, and Init's codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "support/LinkSerialFixture.h"
#include "platform/serial.h"

namespace {

using serialtest::SerialTest;
using Stage = boxsim::SerialBox::Stage;

std::string runningText(const HwSwInfo& info) {
  // The version is taken from offset 5 of the text area. strnlen caps it at nine characters, so a
  // text with no terminating zero there is not read any further.
  return std::string(info.textArea + 5, strnlen(info.textArea + 5, 9));
}

// READ_VBATT through the running link: 01 00 00 00 0A 02 answered by a
// frame of the same code carrying 4 bytes.
void expectVbatt(serialtest::LinkApi& l, uint32_t id) {
  const uint8_t cmd[] = {0x01, 0x00, 0x00, 0x00, 0x0A, 0x02};
  ASSERT_EQ(l.Write(id, cmd, sizeof cmd), sizeof cmd);
  plat::Event data = plat::Event::borrow(l.GetEvent(id), plat::Reset::Auto);
  std::vector<uint8_t> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The answer may come in pieces, so bytes are collected until the ten of a full frame are there:
  // five of header, four of payload and the closing 02. The result of the wait is ignored; after
  // 100 ms without a signal Read is tried anyway, and the five second limit ends the loop if the
  // box stays quiet.
  while (got.size() < 10 && std::chrono::steady_clock::now() < until) {
    data.wait(100);
    uint8_t buf[64];
    const uint32_t n = l.Read(id, buf, sizeof buf);
    got.insert(got.end(), buf, buf + n);
  }
  // The fixed indexes below rely on this size check. A failed ASSERT leaves only this helper, so
  // the calling test still carries on.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 5), (std::vector<uint8_t>{1, 0, 4, 0, 0x0A}));
  uint32_t mv = 0;
  // The payload is copied in the host's byte order: on a little-endian machine 38 31 00 00 becomes
  // 0x3138, which is 12600.
  std::memcpy(&mv, &got[5], 4);
  EXPECT_EQ(mv, 12600u);
  EXPECT_EQ(got[9], 0x02);
}

TEST_F(SerialTest, OlderBoxGetsTheFirmwareInRamAndRunsIt) {
  auto& box = startBox();  // runs 1.00 SIM from flash; the file is 2.05
  uint32_t id = 0;
  ASSERT_EQ(init(&id), 0) << flushedTrace();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(box.ramDownloads(), 1u);
  EXPECT_EQ(box.flashDownloads(), 0u);
  EXPECT_EQ(box.runningVersion(), "2.05");
  // A RAM download leaves the flash contents alone, so the running version and the flash version
  // differ from here on.
  EXPECT_EQ(box.flashVersion(), "1.00 SIM");

  HwSwInfo info{};
  link().GetHwSwInfo(id, &info);
  EXPECT_EQ(runningText(info), "2.05");
  EXPECT_EQ(+info.serialNumber, 12345678u);
  EXPECT_STREQ(info.name1, "BOXSIM");
  EXPECT_EQ(+info.firmwareVersion, 0x0205);

  char version[80] = "";
  EXPECT_EQ(link().GetFirmwareFileVersion(id, kKey, version), 1);
  EXPECT_STREQ(version, "2.05");

  expectVbatt(link(), id);
  const std::string t = flushedTrace();
  EXPECT_NE(t.find("CComm::StartCommunication() : Firmware is started!"), std::string::npos);
  EXPECT_NE(t.find("-->Serialnr :12345678 Prod.Date : 2024"), std::string::npos);
  EXPECT_EQ(link().Deinit(id), 1);
}

TEST_F(SerialTest, DownloadDecision) {
  struct Case {
    const char* name;
    uint32_t useFlash;
    std::string boxVersion, fileVersion;
    uint32_t mode;
    bool reload;
    uint32_t ram, flash;
  };
  // After the name, each row gives UseFlash, the box's version, the file's version, the Init mode
  // and the reload flag, then the RAM and flash downloads expected. For example, UseFlash 1 with
  // 2.09 in the box and 2.08 in the file expects one RAM download and none to flash.
  const Case cases[] = {
      {"same version, nothing", 0, "2.05", "2.05", 0, false, 0, 0},
      {"reload forces RAM", 0, "2.05", "2.05", 0, true, 1, 0},
      {"UseFlash 1, newer file: flash", 1, "2.09", "2.10", 0, false, 0, 1},
      {"UseFlash 1, older file: RAM", 1, "2.09", "2.08", 0, false, 1, 0},
      {"UseFlash 1, equal: nothing", 1, "2.09", "2.09", 0, false, 0, 0},
      {"UseFlash 3: flash", 3, "2.05", "2.05", 0, false, 0, 1},
      {"manual mode 1: versions only", 0, "1.00", "2.05", 1, false, 0, 0},
      {"manual mode 2: flash, no version read", 1, "2.05", "2.05", 2, false, 0, 1},
      {"manual mode 3: reset, versions only", 0, "1.00", "2.05", 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parameter key outlives a pass, so both values are written every time; otherwise the
    // reload flag of the second row would carry over into the third.
    parameter_->setDword("UseFlash", c.useFlash);
    parameter_->setDword("ReloadFirmware", c.reload ? 1 : 0);
    firmware(c.fileVersion);
    boxsim::SerialBoxConfig config;
    config.flashVersion = c.boxVersion;
    // The previous box goes first, then its COM7 entry, so that the new box starts with its own
    // version and with download counters at zero.
    box_.reset();
    std::filesystem::remove(dir_.path() / "comports" / "COM7");
    auto& box = startBox(config);
    uint32_t id = 0;
    ASSERT_EQ(init(&id, c.mode), 0);
    EXPECT_EQ(box.ramDownloads(), c.ram);
    EXPECT_EQ(box.flashDownloads(), c.flash);
    if (c.flash > 0) {
      EXPECT_EQ(box.flashVersion(), c.fileVersion);
    }
    EXPECT_EQ(box.stage(), Stage::Firmware);
    EXPECT_EQ(link().Deinit(id), 1);
  }
}

TEST_F(SerialTest, UseFlash2RecordsTheChoiceAndFlashes) {
  parameter_->setDword("UseFlash", 2);
  auto& box = startBox();
  uint32_t id = 0;
  ASSERT_EQ(init(&id), 0);
  EXPECT_EQ(box.flashDownloads(), 1u);
  // The stored 2 has become 1, the setting under which the decision table expects no download once
  // box and file versions are equal.
  EXPECT_EQ(parameter_->getDword("UseFlash"), 1u);
  // The box now starts the new firmware from flash after a reset.
  EXPECT_EQ(link().Deinit(id), 1);
  // Mode 3 resets the box without downloading, so 2.05 can only be running now because it was
  // flashed before. The download total staying at 1 confirms it.
  ASSERT_EQ(init(&id, 3), 0);
  EXPECT_EQ(box.runningVersion(), "2.05");
  EXPECT_EQ(box.ramDownloads() + box.flashDownloads(), 1u);
}

TEST_F(SerialTest, UnknownUseFlashValue) {
  parameter_->setDword("UseFlash", 5);
  startBox();
  uint32_t id = 0;
  EXPECT_EQ(init(&id), -15);
  EXPECT_NE(flushedTrace().find("use flash unknown value"), std::string::npos);
}

TEST_F(SerialTest, MissingRequiredValues) {
  startBox();
  for (const char* name : {"ComPort", "Baudrate", "BootFile1", "BootFile2", "Firmware", "ResetType"}) {
    SCOPED_TRACE(name);
    // The value is saved and put back at the end of the pass, so exactly one required value is
    // missing at a time and the error can be tied to its name.
    auto saved = parameter_->value(name);
    ASSERT_TRUE(saved.has_value());
    parameter_->removeValue(name);
    uint32_t id = 0;
    EXPECT_EQ(init(&id), -2);
    // FFFFFFFE is the return code -2 written as a 32-bit hexadecimal number.
    EXPECT_NE(flushedTrace().find(std::string("error: FFFFFFFE: ") + name), std::string::npos);
    // Deinit gives 1 even after the failed Init, whereas an unknown identifier gives 0, so a
    // failed start still leaves an identifier to be released.
    EXPECT_EQ(link().Deinit(id), 1);
    parameter_->setValue(name, *saved);
  }
  // FlashBootFile is needed only with a flash policy.
  parameter_->removeValue("FlashBootFile");
  uint32_t id = 0;
  EXPECT_EQ(init(&id), 0);
  EXPECT_EQ(link().Deinit(id), 1);
  parameter_->setDword("UseFlash", 1);
  EXPECT_EQ(init(&id), -2);
}

TEST_F(SerialTest, MissingKeyOrParameter) {
  uint32_t id = 0;
  EXPECT_EQ(link().Init(&id, "Software\\PassThruSupport.04.04\\Nobody", nullptr, 0), -1);
  machineKey("Software\\PassThruSupport.04.04\\Bare");
  // This key exists but has no Parameter subkey, and gives the same code as a key that does not
  // exist.
  EXPECT_EQ(link().Init(&id, "Software\\PassThruSupport.04.04\\Bare", nullptr, 0), -1);
}

TEST_F(SerialTest, PortMissingOrInUse) {
  uint32_t id = 0;
  EXPECT_EQ(init(&id), -4);  // no COM7 entry and no box
  startBox();
  plat::serial::Port holder;
  // While the test itself holds the port, Init cannot open it. The holder has to be closed before
  // the last Init, which expects to succeed on the same port.
  ASSERT_TRUE(holder.open(kCom).ok());
  EXPECT_EQ(init(&id), -4);
  EXPECT_NE(flushedTrace().find("StartCommunication() --> CreateFile() failed"), std::string::npos);
  holder.close();
  // The selector overrides ComPort.
  EXPECT_EQ(init(&id, 0, "9"), -4);
  EXPECT_EQ(init(&id, 0, "7"), 0);
}

TEST_F(SerialTest, FailedDownloadsEndWithTheirCodeAndReleaseThePort) {
  struct Case {
    const char* name;
    std::function<void(boxsim::SerialBoxConfig&)> arrange;
    int code;
  };
  const Case cases[] = {
      {"firmware record with a wrong checksum",
       [this](boxsim::SerialBoxConfig&) {
         // The first record's bytes 04 00 00 00 01 02 03 04 add up to 0E, so the checksum that
         // brings the sum to zero is F2; F1 is off by one. The end record is correct.
         writeFile("firmware.h86", ":0400000001020304F1\n:00000001FF\n; Version 2.05\n");
       },
       -14},
      {"second stage with extended linear address 1",
       [this](boxsim::SerialBoxConfig&) {
         // Record type 4 with data 00 01 sets the upper half of the address to 1, so the base
         // becomes 0x10000.
         writeFile("boot2.h86", serialtest::hexImage(serialtest::bytesOf("RAM"),
                                                       serialtest::hexLine(4, 0, {0, 1})));
       },
       -14},
      {"bootstrap identification FF",
       [](boxsim::SerialBoxConfig& c) { c.bootstrapId = 0xFF; }, -14},
      {"first stage shorter than the box expects",
       [](boxsim::SerialBoxConfig& c) { c.firstStageSize = 80; }, -14},
      {"flash download fails",
       [this](boxsim::SerialBoxConfig&) {
         // The damaged file is the same as in the first row; only the flash policy differs, and it
         // turns the code from -14 into -15.
         parameter_->setDword("UseFlash", 3);
         writeFile("firmware.h86", ":0400000001020304F1\n:00000001FF\n; Version 2.05\n");
       },
       -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Good files and UseFlash 0 are restored before arrange runs, because a row may overwrite any
    // of them. The box starts only afterwards, since arrange may also change its configuration.
    writeFile("boot2.h86", serialtest::hexImage(serialtest::bytesOf("RAM LOADER")));
    firmware("2.05");
    parameter_->setDword("UseFlash", 0);
    boxsim::SerialBoxConfig config;
    c.arrange(config);
    box_.reset();
    std::filesystem::remove(dir_.path() / "comports" / "COM7");
    startBox(config);
    uint32_t id = 0;
    EXPECT_EQ(init(&id), c.code);
    // The failed start closed the port.
    plat::serial::Port again;
    // The port is opened before Deinit is called, which shows that the failed Init released it
    // without waiting for the cleanup.
    EXPECT_TRUE(again.open(kCom).ok());
    EXPECT_EQ(link().Deinit(id), 1);
  }
  EXPECT_NE(flushedTrace().find("StartCommunication() --> DownLoad failed"), std::string::npos);
}

TEST_F(SerialTest, FirstStageShorterThan32BytesSkipsTheRunningCheck) {
  writeFile("boot1.h86", serialtest::hexImage(std::vector<uint8_t>(20, 0x22)));
  boxsim::SerialBoxConfig config;
  // The box must expect the same 20 bytes that the file holds; a size that does not match fails
  // with -14, as in the table of failed downloads.
  config.firstStageSize = 20;
  auto& box = startBox(config);
  uint32_t id = 0;
  EXPECT_EQ(init(&id), 0);
  EXPECT_EQ(box.ramDownloads(), 1u);
}

TEST_F(SerialTest, DeadLineFailsTheStartInBoundedTime) {
  auto& box = startBox();
  box.setSilent(true);
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t id = 0;
  EXPECT_EQ(init(&id), -14);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  const std::string t = flushedTrace();
  EXPECT_NE(t.find("LoadToRAM()"), std::string::npos);
  EXPECT_EQ(link().Deinit(id), 1);
}

TEST_F(SerialTest, UnknownIdentifiersDoNothing) {
  auto& l = link();
  uint8_t buf[8] = {};
  EXPECT_EQ(l.Write(1000, buf, 6), 0u);
  EXPECT_EQ(l.Read(1000, buf, 8), 0u);
  EXPECT_EQ(l.GetEvent(0), 0u);
  EXPECT_EQ(l.GetOccupiedTxBuffer(1000), 0u);
  EXPECT_EQ(l.GetTxBufferDataSize(1000), 0u);
  EXPECT_EQ(l.GetRxStatus(1000), 0);
  // Zero means that there was nothing to release; a known identifier gives 1.
  EXPECT_EQ(l.Deinit(1000), 0);
}

}  // namespace
