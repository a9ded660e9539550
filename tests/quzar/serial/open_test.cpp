// QZN4quo_.so's open and close against the simulated Quzar box: a running
// firmware, the bootstrap download with every answer and its failure text,
// damaged files, the firmware names, the modem path, the port handle.
#include <gtest/gtest.h>

#include "support/QuzarSerialFixture.h"

namespace {

using namespace quzartest;
using Point = boxsim::QuzarSerialBox::Point;
using Stage = boxsim::QuzarSerialBox::Stage;

TEST_F(QuzarSerialTest, OpensARunningFirmwareExchangesObjectsAndReopens) {
  startBox();
  ASSERT_EQ(open(), "");
  EXPECT_EQ(box_->downloads(), 0u);  // the firmware check found it running

  // Interface information names the serial board and the port.
  ASSERT_EQ(api().write(object(QZ_GID_Driver, QZ_OID_DriverGetInterfaceInfoReq).data()), QZ_OK);
  auto info = readObjects(1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0], QZ_INTERFACE_INFO_CONF_LEN);
  EXPECT_EQ(info[0][8], kCom);
  EXPECT_STREQ(reinterpret_cast<const char*>(&info[0][9]), "0017");
  EXPECT_STREQ(reinterpret_cast<const char*>(&info[0][27]), "TesselKV 232 - QUO");

  // The firmware's identification and a direct-access object coming back.
  ASSERT_EQ(api().write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq).data()), QZ_OK);
  const Bytes direct = object(QZ_GID_DirectAccess, 0x11, {1, 2, 3});
  ASSERT_EQ(api().write(direct.data()), QZ_OK);
  auto got = readObjects(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], direct);
  EXPECT_EQ(got[1][1], QZ_GID_Glob);
  EXPECT_EQ(got[1][2], QZ_OID_GlobDeviceInfoConf);

  close();
  EXPECT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZERR_CHANNEL_OPEN);
  ASSERT_EQ(open(), "");
  ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
  got = readObjects(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][2], QZ_OID_CanL2GetChannelInfoConf);
}

TEST_F(QuzarSerialTest, DownloadsTheFirmwareThroughTheBootstrapLoader) {
  boxsim::QuzarSerialBoxConfig config;
  config.firmwareInFlash = false;
  startBox(config);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(box_->downloads(), 1u);
  EXPECT_EQ(box_->image(), firmwareImage());
  EXPECT_EQ(box_->answers(), (Bytes{0xC5, 0x01, 0x02, 0x03, 0x04, 0x10, 0x10, 0x10}));
  ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
  EXPECT_EQ(readObjects(1).size(), 1u);
}

// Every answer point, silent and wrong: the confirmation's text, and the
// connection stays closed.
TEST_F(QuzarSerialTest, EveryBootstrapAnswerAndItsFailureText) {
  struct Case {
    Point point;
    int value;
    const char* text;
  } cases[] = {
      {Point::Id, boxsim::QuzarSerialBox::kSilent, "BSL: no response from the target hardware"},
      {Point::Id, 0xC4, "BSL: wrong microcontroller ID: 0xc4"},
      {Point::Id, 0x55, ""},
      {Point::FirstRunning, boxsim::QuzarSerialBox::kSilent, "BSL: no response"},
      {Point::FirstRunning, 0x07, "BSL: unexpected response '0x07'"},
      {Point::FirstComplete, boxsim::QuzarSerialBox::kSilent, "BSL: 2nd loader no response"},
      {Point::FirstComplete, 0x01, "BSL: 2nd loader unexpected response '0x01'"},
      {Point::SecondReceived, boxsim::QuzarSerialBox::kSilent, "BSL2: no response from extended loader"},
      {Point::SecondReceived, 0x33, "BSL2: unexpected response '0x33' from extended loader"},
      {Point::ExtendedRunning, boxsim::QuzarSerialBox::kSilent, "BSL2 start: no response "},
      {Point::ExtendedRunning, 0x05, "BSL2 start: unexpected response '0x05' "},
      {Point::ShellReady, boxsim::QuzarSerialBox::kSilent, "HLOAD: no response from the target hardware"},
      {Point::ShellReady, 0x11, "HLOAD: unexpected response '0x11'"},
      {Point::ShellEnd, boxsim::QuzarSerialBox::kSilent, "HLOAD: no response from command shell"},
      {Point::ShellEnd, 0x11, "HLOAD: data corrupt - invalid record type"},
      {Point::ShellEnd, 0x12, "HLOAD: data corrupt - checksum error"},
      {Point::ShellEnd, 0x13, "HLOAD: Memory protection fault"},
      {Point::ShellEnd, 0xEE, "HLOAD: unexpected response '0xee' from command shell"},
      {Point::ShellStart, boxsim::QuzarSerialBox::kSilent, "HLOAD start: no response from command shell"},
      {Point::ShellStart, 0x00, "HLOAD start: unexpected response '0x00' from command shell"},
  };
  boxsim::QuzarSerialBoxConfig config;
  config.firmwareInFlash = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    startBox(config);
    box_->answer(c.point, c.value);
    EXPECT_EQ(open(), c.text);
    const uint16_t expected = *c.text == 0 ? QZ_OK : QZERR_CHANNEL_OPEN;
    EXPECT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), expected);
    close();
    box_.reset();
    fs::remove(dir_.path() / "comports" / "COM7");
  }
}

// A text that names a file: its start, the file at its end, and at most 80
// characters (the folder is shortened from its start when it is long).
void expectFileText(const std::string& got, const std::string& start, const std::string& end) {
  EXPECT_EQ(got.rfind(start, 0), 0u) << got;
  EXPECT_TRUE(got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0) << got;
  EXPECT_LE(got.size(), 80u) << got;
}

// Damaged or refused files give the stage's text with the path; nothing is
// started in the box.
TEST_F(QuzarSerialTest, DamagedFilesGiveTheStagesText) {
  std::string badSum = hextext::hexImage(Bytes(64, 0x11));
  badSum[10] = badSum[10] == '0' ? '1' : '0';  // a data digit: the check byte no longer fits
  struct Case {
    const char* file;
    std::string text;
    std::string start;
    std::string end;
  } cases[] = {
      {"LDR1ST_S.H86", badSum, "BSL: format error in file '", "/LDR1ST_S.H86'"},
      {"LDR1ST_S.H86", ":10000000", "BSL: format error in file '", "/LDR1ST_S.H86'"},
      {"LDR2ND_S.H86", hextext::hexImage({1, 2}, hextext::hexLine(4, 0, {0, 1})), "BSL2: illegal code segment '",
       "/LDR2ND_S.H86'"},
      {"LDR2ND_S.H86", hextext::hexImage({1, 2}, hextext::hexLine(3, 0, {0, 0, 0x10, 0})),
       "BSL2: illegal record type '0x03' in '", "/LDR2ND_S.H86'"},
      {"LDR2ND_S.H86", badSum, "BSL2: format error in file '", "/LDR2ND_S.H86'"},
      {"QUO_CL21.H86", badSum, "HLOAD: format error in file '", "/QUO_CL21.H86'"},
      {"QUO_CL21.H86", hextext::hexImage({1, 2}, hextext::hexLine(5, 0, {0, 0, 0, 0})),
       "HLOAD: illegal record type '0x05'", "HLOAD: illegal record type '0x05'"},
  };
  boxsim::QuzarSerialBoxConfig config;
  config.firmwareInFlash = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    writeLoaderFiles();
    writeFile(c.file, c.text);
    startBox(config);
    expectFileText(open(), c.start, c.end);
    EXPECT_EQ(box_->downloads(), 0u);
    close();
    box_.reset();
    fs::remove(dir_.path() / "comports" / "COM7");
  }
  // Missing files: noticed where each stage opens its file (the firmware
  // file only after the shell answered).
  struct Missing {
    const char* file;
    std::string start;
  } missing[] = {
      {"LDR1ST_S.H86", "BSL: unable to open file '"},
      {"LDR2ND_S.H86", "BSL2: unable to open file '"},
      {"QUO_CL21.H86", "HLOAD: unable to open file '"},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.start);
    writeLoaderFiles();
    fs::remove(folder_ / m.file);
    startBox(config);
    expectFileText(open(), m.start, std::string("/") + m.file + "'");
    close();
    box_.reset();
    fs::remove(dir_.path() / "comports" / "COM7");
  }
}

// The 32nd byte of the first loader inside a record goes out before its
// answer is awaited (records of 20 bytes: the 32nd is the 12th of the second).
TEST_F(QuzarSerialTest, FirstLoaderAnswerInsideARecord) {
  std::string text;
  for (int i = 0; i < 3; ++i) text += hextext::hexLine(0, static_cast<uint16_t>(i * 20), Bytes(20, 0x22));
  text += hextext::hexLine(0, 60, Bytes(4, 0x22)) + hextext::hexLine(1, 0, {});
  writeFile("LDR1ST_S.H86", text);
  boxsim::QuzarSerialBoxConfig config;
  config.firmwareInFlash = false;
  startBox(config);
  EXPECT_EQ(open(), "");
  EXPECT_EQ(box_->downloads(), 1u);
}

TEST_F(QuzarSerialTest, FirmwareNamesAndPortFailures) {
  startBox();
  EXPECT_EQ(open("ABCDE"), "FirmwareName length");
  EXPECT_EQ(open(""), "Missing FirmwareName");
  EXPECT_EQ(open("SPECIAL", "../x.h86"), "illegal firmware file name: '../x.h86'");
  EXPECT_EQ(open("CL21", "", 9), "open failed, wrong or used COM port: \\\\.\\COM9");
  // The registry's name beats the request's.
  setting("ShortFirmwareName", "ABCDE");
  EXPECT_EQ(open("CL21"), "FirmwareName length");
  setting("ShortFirmwareName", "C1K1");
  EXPECT_EQ(open("ABCDE"), "");
}

// A long folder: the text keeps its start and end and fits the field.
TEST_F(QuzarSerialTest, LongFolderTextsAreShortened) {
  fs::path deep = folder_;
  for (int i = 0; i < 4; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  fs::create_directories(deep);
  fs::copy_file(folder_ / "QZN4quo_.so", deep / "QZN4quo_.so");
  folder_ = deep;
  writeLoaderFiles();
  fs::remove(folder_ / "LDR2ND_S.H86");
  boxsim::QuzarSerialBoxConfig config;
  config.firmwareInFlash = false;
  startBox(config);
  const std::string text = open();
  EXPECT_LE(text.size(), 80u);
  EXPECT_EQ(text.rfind("BSL2: unable to open file '...", 0), 0u) << text;
  EXPECT_NE(text.find("/LDR2ND_S.H86'"), std::string::npos) << text;
}

TEST_F(QuzarSerialTest, ModemPathWithAndWithoutCarrier) {
  boxsim::QuzarSerialBoxConfig config;
  config.wiring = boxsim::QuzarSerialBoxConfig::Wiring::Modem;
  startBox(config);
  setting("DialString", "ATD0815^M");
  ASSERT_EQ(open("NO_FW"), "");
  EXPECT_EQ(box_->dials(), 1u);
  ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
  EXPECT_EQ(readObjects(1).size(), 1u);
  close();
  box_.reset();
  fs::remove(dir_.path() / "comports" / "COM7");

  // No carrier: the open fails with a text after its bounded wait, and the
  // port is free again. A "^" at the very end is sent as it is.
  config.carrierNeverComes = true;
  startBox(config);
  setting("DialString", "ATD0815^M^");
  EXPECT_EQ(open("NO_FW"), "modem: no carrier");
  EXPECT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZERR_CHANNEL_OPEN);
  plat::serial::Port again;
  EXPECT_TRUE(again.open(kCom).ok());
}

TEST_F(QuzarSerialTest, ResetByTheLinesStartsTheFlashFirmware) {
  startBox();
  setting("UseDTR_RTS_AsPortyReset", "1");
  ASSERT_EQ(open("NO_FW"), "");
  EXPECT_EQ(box_->stage(), Stage::Firmware);
  ASSERT_EQ(api().write(object(QZ_GID_CanL2, QZ_OID_CanL2GetChannelInfoReq, {0}).data()), QZ_OK);
  EXPECT_EQ(readObjects(1).size(), 1u);
}

// The port handle: a virtual port has no descriptor; the handle stays the
// client's after the close (the port is not closed, a reopen finds it used).
TEST_F(QuzarSerialTest, PortHandleOfAVirtualPort) {
  startBox();
  const Bytes req = object(QZ_GID_Driver, QZ_OID_DriverGetPortHandleReq);
  EXPECT_EQ(api().write(req.data()), QZERR_CHANNEL_OPEN);
  ASSERT_EQ(open(), "");
  ASSERT_EQ(api().write(req.data()), QZ_OK);
  auto got = readObjects(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{7, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF}));
  close();
  EXPECT_EQ(open(), "open failed, wrong or used COM port: \\\\.\\COM7");
}

TEST_F(QuzarSerialTest, DebugLogOnlyWhenTheFileExists) {
  startBox();
  ASSERT_EQ(open(), "");
  close();
  EXPECT_FALSE(fs::exists(folder_ / "DebugLog.txt"));
  writeFile("DebugLog.txt", "old");
  ASSERT_EQ(open(), "");
  close();
  const std::string log = testenv::readFile((folder_ / "DebugLog.txt").string());
  EXPECT_NE(log.find("------------------ DriverOpen"), std::string::npos);
  EXPECT_NE(log.find("FW name:'CL21' -> used:'QUO_CL21.H86'"), std::string::npos);
  EXPECT_NE(log.find("------------------ DriverClose"), std::string::npos);
  EXPECT_EQ(log.find("old"), std::string::npos);
}

}  // namespace
