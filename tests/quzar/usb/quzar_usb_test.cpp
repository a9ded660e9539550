// QZ2kkv1u.so loaded by path, as an application loads it, against Quzar boxes
// on the simulated USB bus with the simulator's vehicle behind them.
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/QuzarFixture.h"

namespace {

using namespace qztest;
using Loader = boxsim::UsbBoxConfig::QuzarLoader;

// An object begins with its length, its group and its identifier, so the text starts at byte 3.
// The object must have at least those three bytes, or begin() + 3 would lie past its end.
std::string textOf(const Bytes& o) { return std::string(o.begin() + 3, o.end()); }

// ---- open, close, identification, download -----------------------------------

TEST_F(QuzarUsbTest, OpenInterfaceInfoCloseAndReopen) {
  plugRunning();
  EXPECT_EQ(write(object(0, QZ_OID_DriverGetInterfaceInfoReq)), QZERR_CHANNEL_OPEN);
  EXPECT_EQ(write(canTx(0x7DF, {2, 1, 0})), QZERR_CHANNEL_OPEN);
  // The second round proves that the close leaves nothing behind that would keep the same box from
  // opening again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(open(0, "CL21"), "");
    ASSERT_EQ(write(object(0, QZ_OID_DriverGetInterfaceInfoReq)), QZ_OK);
    Bytes info = readObject(0, QZ_OID_DriverGetInterfaceInfoConf);
    // The size is asserted, not just expected, because the next lines read strings at fixed
    // offsets. These lie nine bytes apart: 9, 18 and 27.
    ASSERT_EQ(info.size(), 68u);
    EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 9), "0021");
    EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 18), "KV1U");
    EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 27), "USB KV 1");
    ASSERT_EQ(write(object(0, QZ_OID_DriverCloseReq)), QZ_OK);
    EXPECT_EQ(write(object(0, QZ_OID_DriverGetInterfaceInfoReq)), QZERR_CHANNEL_OPEN);
  }
  // The box was already running its firmware when it was plugged in, so neither of the two opens
  // may send it again.
  EXPECT_EQ(boxes_[0]->downloads(), 0u);
}

TEST_F(QuzarUsbTest, IdentificationAnswerDecidesTheDownload) {
  makeFirmware(home_ + "KV1UCL21.H86", "2.07");
  struct Case {
    const char* name;
    Loader loader;
    uint16_t loaderCode;
    // The last row sets this together with loader code 0x0401, which alone leads to a download in
    // the second row. It shows that the answer of a running firmware decides, not the loader's
    // code.
    bool running;
    uint32_t downloads;
  } cases[] = {
      {"bootloader 1.01, 24 bytes", Loader::Bootloader101, 0, false, 1},
      {"loader 1.02, 22 bytes, code 0x0401", Loader::Loader102, 0x0401, false, 1},
      {"loader 1.02, 22 bytes, code 6", Loader::Loader102, 6, false, 0},
      {"Quzar firmware, 64 bytes, code 6", Loader::Loader102, 0x0401, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box of the previous row has to go first, so that the new one is the single box on the
    // bus and port 0 means it.
    boxes_.clear();
    auto cfg = quzarBox();
    cfg.quzarLoader = c.loader;
    cfg.quzarLoaderCode = c.loaderCode;
    cfg.quzarRunning = c.running;
    auto& box = plug(cfg);
    EXPECT_EQ(open(0, "CL21"), "");
    EXPECT_EQ(box.downloads(), c.downloads);
    if (c.downloads > 0) {
      EXPECT_EQ(box.runningVersion(), "2.07");
    }
    // Closing here lets the next row start from a closed channel. The result is not checked, since
    // the open is what this test is about.
    write(object(0, QZ_OID_DriverCloseReq));
  }
}

TEST_F(QuzarUsbTest, HostileIdentificationAnswersMeanNotRunning) {
  makeFirmware(home_ + "KV1UCL21.H86", "2.08");
  Bytes claims64(64, 0);
  // Length and second byte match the form a running firmware answers with, so the code at byte 60
  // is left as the one thing that differs: 7 in place of 6.
  claims64[0] = 0x40;
  claims64[1] = 0x40;
  claims64[60] = 7;  // a 64-byte answer with another firmware code
  Bytes short22 = {0x16, 0x40, 0x00};  // the loader form without its code
  Bytes odd = {0x41, 0x40, 0x00, 6, 0, 6, 0, 6};  // "firmware" form, too short for the code at 60
  Bytes wrong24(24, 0);
  wrong24[0] = 0x15;
  wrong24[1] = 0x40;  // neither form: tried twice, then not running
  // The five answers have 64, 3, 8, 24 and 1 bytes. The sizes all differ, so the size in the trace
  // is enough to tell which answer failed.
  for (const Bytes& answer : {claims64, short22, odd, wrong24, Bytes{0x15}}) {
    SCOPED_TRACE(answer.size());
    boxes_.clear();
    auto cfg = quzarBox();
    cfg.quzarLoaderAnswer = answer;
    auto& box = plug(cfg);
    EXPECT_EQ(open(0, "CL21"), "");
    // None of the answers may fail the open. Each must count as "not running" and lead to exactly
    // one download, after which the version of the file is the one that runs.
    EXPECT_EQ(box.downloads(), 1u);
    EXPECT_EQ(box.runningVersion(), "2.08");
    write(object(0, QZ_OID_DriverCloseReq));
  }
}

TEST_F(QuzarUsbTest, FirmwareNamesChooseTheFile) {
  // The two files carry different versions, so the running version tells which file was sent: 3.01
  // for the standard file, 9.99 for the named one.
  makeFirmware(home_ + "KV1UCL21.H86", "3.01");
  makeFirmware(home_ + "MINE.H86", "9.99");
  struct Case {
    const char* registry;
    const char* request;
    const char* file;
    // The text that open returns; an empty one means success. The NO_FW rows succeed without a
    // download and leave the box with no running version, while the two refused names give a text.
    const char* text;
    uint32_t downloads;
    const char* running;
  } cases[] = {
      {"", "C1K1", "", "", 1, "3.01"},
      {"", "SPECIAL", "mine.h86", "", 1, "9.99"},
      {"", "NO_FW", "", "", 0, ""},
      {"", "ABCDE", "", "FW-name length", 0, ""},
      {"", "SPECIAL", "../MINE.H86", "FW-file name not allowed", 0, ""},
      {"NO_FW", "CL21", "", "", 0, ""},  // the registry's name beats the request's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.file);
    boxes_.clear();
    // Written in each round, also when empty, because the key outlives the round and an older name
    // would otherwise still beat the request. It has to be set before the open that reads it.
    interfaceKey().setString("ShortFirmwareName", c.registry);
    auto& box = plug(quzarBox());
    EXPECT_EQ(open(0, c.request, c.file), c.text);
    EXPECT_EQ(box.downloads(), c.downloads);
    EXPECT_EQ(box.runningVersion(), c.running);
    write(object(0, QZ_OID_DriverCloseReq));
  }
}

TEST_F(QuzarUsbTest, NoAnswerToTheIdentificationLeadsToADownload) {
  makeFirmware(home_ + "KV1UCL21.H86", "1.50");
  auto& box = plugRunning();
  // The box does run its firmware, but it leaves two identification requests unanswered. The
  // driver cannot tell that from an empty box and has to download.
  box.silenceIdentification(2);
  EXPECT_EQ(open(0, "CL21"), "");
  EXPECT_EQ(box.downloads(), 1u);
}

TEST_F(QuzarUsbTest, RecordNotAcknowledgedFailsTheOpen) {
  makeFirmware(home_ + "KV1UCL21.H86", "1.50");
  auto& box = plug(quzarBox());
  box.refuseRecord(3);
  // The first attempt's third record is refused; the next attempt downloads again.
  EXPECT_EQ(open(0, "CL21"), "");
  // Two attempts were made, yet the count is 1: the attempt that broke off at the refused record
  // is not counted as a download.
  EXPECT_EQ(box.downloads(), 1u);
  write(object(0, QZ_OID_DriverCloseReq));
  boxes_.clear();
  auto& silent = plug(quzarBox());
  for (int i = 0; i < 5; ++i) silent.refuseRecord(1);  // refuses only the next one
  silent.unplugAfterRecords(0);
  std::remove((home_ + "KV1UCL21.H86").c_str());
  EXPECT_EQ(open(0, "CL21"), "Access to board is not possible");
}

TEST_F(QuzarUsbTest, DamagedFirmwareFileIsRefusedBeforeAnythingIsSent) {
  std::string path = makeFirmware(home_ + "KV1UCL21.H86", "1.50", 64);
  std::string text;
  {
    std::ifstream in(path);
    // The delimiter is a NUL, which the text does not contain, so this one call reads the file
    // with its line ends. The block closes the input before the same path is written again.
    std::getline(in, text, '\0');
  }
  // A line opens with the colon, two digits of count, four of address and two of type, so data
  // starts at index 9 and index 12 is the second digit of the second data byte. Swapping 0 and 1
  // makes sure that the digit changes, while the checksum at the line's end stays as it was and no
  // longer fits.
  text[12] = text[12] == '0' ? '1' : '0';  // a data digit of the first line
  std::ofstream(path) << text;
  auto& box = plug(quzarBox());
  EXPECT_EQ(open(0, "CL21"), "Access to board is not possible");
  // Zero records, and not merely zero downloads, shows that the file is checked before the first
  // record goes out.
  EXPECT_EQ(box.recordsReceived(), 0u);
  EXPECT_EQ(box.downloads(), 0u);
}

// Writes lines of the given data counts at consecutive addresses from 0x2000;
// the image ends in "Version 4.44".
std::string hexLines(const std::vector<size_t>& counts) {
  size_t total = 0;
  for (size_t n : counts) total += n;
  std::vector<uint8_t> image(total);
  for (size_t i = 0; i < total; ++i) image[i] = static_cast<uint8_t>(i);
  const std::string tag = "Version 4.44";
  // The 12 characters end one byte before the end of the image, which leaves the last byte for the
  // zero. With 306 bytes in total the text takes 293 to 304 and the zero is at 305.
  std::copy(tag.begin(), tag.end(), image.end() - static_cast<long>(tag.size()) - 1);
  image.back() = 0;
  std::string text;
  size_t off = 0;
  for (size_t n : counts) {
    char buf[16];
    const uint32_t addr = 0x2000 + static_cast<uint32_t>(off);
    // The sum starts with the count and both address bytes; the type is 0 and adds nothing. For 39
    // bytes at 0x2000 that is 0x27 + 0x20 + 0x00 = 0x47. The cast drops the carry, as the format
    // counts modulo 256.
    uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + addr);
    std::snprintf(buf, sizeof buf, ":%02zX%04X00", n, addr);
    text += buf;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", image[off + i]);
      text += buf;
      sum = static_cast<uint8_t>(sum + image[off + i]);
    }
    // The checksum is the negated sum, so that the bytes of a line, the checksum included, add up
    // to 0 modulo 256.
    std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(-sum));
    text += buf;
    // Moves the address on without a gap: after a first line of 39 bytes the next one starts at
    // 0x2027.
    off += n;
  }
  return text + ":00000001FF\n";
}

TEST_F(QuzarUsbTest, LongRecordsNeverOverflowTheRecordLength) {
  // A 39-byte block followed by a 255-byte record would need a record length
  // of 302: such a line (over 99 characters) is refused before anything is sent.
  std::ofstream(home_ + "KV1UCL21.H86") << hexLines({39, 255});
  auto& box = plug(quzarBox());
  EXPECT_EQ(open(0, "CL21"), "Access to board is not possible");
  EXPECT_EQ(box.recordsReceived(), 0u);
  // The longest lines the loader reads join into blocks whose records the box
  // checks byte for byte (length, count, sum) and acknowledges.
  std::ofstream(home_ + "KV1UCL21.H86") << hexLines({39, 44, 44, 44, 44, 44, 44, 3});
  EXPECT_EQ(open(0, "CL21"), "");
  EXPECT_EQ(box.runningVersion(), "4.44");
}

TEST_F(QuzarUsbTest, TwoBoxesAreOrderedBySerialNumber) {
  // Plugged in against the order of the serial numbers, so that boxes_[0] must become port 1 and
  // boxes_[1] port 0. Were the order of plugging used, the counts below would land on the wrong
  // box.
  plugRunning("000345");
  plugRunning("000120");
  boxes_[0]->quzarFirmware();
  // NO_FW leaves the boxes on the firmware they already run, so this test needs no firmware file.
  ASSERT_EQ(open(0, "NO_FW"), "");
  EXPECT_EQ(boxes_[1]->quzarFirmware()->objectsReceived(), 0u);  // nothing yet
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf).empty());
  EXPECT_EQ(boxes_[1]->quzarFirmware()->objectsReceived(), 1u) << "port 0 is serial 000120";
  // Port 0 has not been closed. From here on the same device information request must arrive at
  // boxes_[0], whose count goes from 0 to 1.
  ASSERT_EQ(open(1, "NO_FW"), "");
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf).empty());
  EXPECT_EQ(boxes_[0]->quzarFirmware()->objectsReceived(), 1u) << "port 1 is serial 000345";
  // Two boxes give ports 0 and 1, so port 2 is the first number without a device.
  EXPECT_EQ(open(2, "NO_FW"), "open failed, no KV1U device attached !?");
}

// ---- objects both ways ----------------------------------------------------------

TEST_F(QuzarUsbTest, CanFrameToTheVehicleAndItsAnswerWithTheEventSignalled) {
  plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // The bus has to be on before the frame is sent, and waiting for object 9, the box's reply,
  // makes sure that it is.
  ASSERT_EQ(write(object(QZ_GID_CanL2, QZ_OID_CanL2BusOnReq, {0})), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_CanL2, 9).empty());
  // OBD-II mode 01 PID 0C (engine speed) to the functional address.
  ASSERT_EQ(write(canTx(0x7DF, {0x02, 0x01, 0x0C})), QZ_OK);
  ASSERT_TRUE(waitEvent(2000)) << "event not signalled";
  // The unit's answer may overtake the confirmation: the firmware puts the
  // frame on the bus before it confirms.
  skipped_.clear();
  Bytes ind = readObject(QZ_GID_CanL2, QZ_OID_CanL2RxObjectInd);
  // Ten bytes come before the eight data bytes of the frame. Data byte 0 at index 10 is the length
  // of the OBD message, so the service is at 11 and the PID at 12.
  ASSERT_EQ(ind.size(), 18u);
  Bytes conf;
  for (const Bytes& o : skipped_)
    if (o[1] == QZ_GID_CanL2 && o[2] == QZ_OID_CanL2TxObjectConf) conf = o;
  // Not among the skipped objects means that the confirmation has not been read yet, so it is
  // waited for here.
  if (conf.empty()) conf = readObject(QZ_GID_CanL2, QZ_OID_CanL2TxObjectConf);
  ASSERT_EQ(conf.size(), 5u);
  EXPECT_EQ(conf[4], 0);
  EXPECT_EQ(canRxId(ind), 0x7E8u);
  // A positive answer repeats the service with 0x40 added: 0x01 becomes 0x41. The PID follows
  // unchanged.
  EXPECT_EQ(ind[11], 0x41);
  EXPECT_EQ(ind[12], 0x0C);
}

TEST_F(QuzarUsbTest, KLineBlockReachesTheLineAndAnswersComeBack) {
  plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  ASSERT_EQ(write(object(QZ_GID_KLine, QZ_OID_KLineFastInitReq, {0})), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_KLine, QZ_OID_KLineFastInitConf).empty());
  Bytes ind = readObject(QZ_GID_KLine, QZ_OID_KLineRxDataInd, 3000);
  ASSERT_FALSE(ind.empty()) << "no answer to the fast initialisation";
  EXPECT_EQ(ind[0] % 2, 0);
  // The length is 10 plus three bytes for each of the ind[9] received bytes, rounded up to an even
  // number. Four bytes give 22, which stays 22; seven give 31, which becomes 32.
  EXPECT_EQ(ind[0], ((3 * ind[9] + 10 + 1) & ~1));
}

TEST_F(QuzarUsbTest, SplitObjectAndThreeObjectsInOneTransfer) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // Has to be set before the request, because it acts on the box's next transfer, which is the
  // answer.
  box.quzarFraming()->splitNext();
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  Bytes info = readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf);
  ASSERT_GT(info.size(), 27u);
  EXPECT_STREQ(reinterpret_cast<char*>(info.data() + 12), "CL21");
  // The two halves must come out as one object. Anything skipped here would be an object made from
  // a part of it.
  EXPECT_TRUE(skipped_.empty());

  box.quzarFraming()->batchNext(3);
  // The first payload byte numbers the objects, so the loop below sees a lost, doubled or swapped
  // one at once. The box echoes them in a single transfer.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(write(object(QZ_GID_DirectAccess, 0x10, {i, 0xA5})), QZ_OK);
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes echo = readObject(QZ_GID_DirectAccess, 0x10);
    ASSERT_EQ(echo, object(QZ_GID_DirectAccess, 0x10, {i, 0xA5}));
  }
}

// ---- flow control ---------------------------------------------------------------

TEST_F(QuzarUsbTest, StopAndResumeWithTheFilterOnAndOff) {
  for (uint32_t filter : {1u, 0u}) {
    SCOPED_TRACE(filter);
    boxes_.clear();
    // Set before the plug and the open, and the close at the end of the round makes the next open
    // meet the other value.
    interfaceKey().setDword("FilterOutTxFlowState", filter);
    auto& box = plugRunning();
    ASSERT_EQ(open(0, "CL21"), "");
    auto* fw = box.quzarFirmware();
    fw->sendFlowStatus(true);
    fw->sendDebugText("$marker");  // without a log it is delivered: it tells the STOP has been read
    skipped_.clear();
    ASSERT_FALSE(readUntil([](const Bytes& o) { return textOf(o) == "$marker"; }).empty());
    // Byte 4 of the flow object is 1 for stop and 0 for resume. With the filter at 1 the library
    // must keep the object to itself; with 0 the client gets it ahead of the marker. Either way
    // the stop itself must take effect.
    const bool stopSeen = !skipped_.empty() && skipped_[0] == Bytes({6, 0xFF, 4, 0, 1, 0});
    EXPECT_EQ(stopSeen, filter == 0);
    const uint64_t before = fw->objectsReceived();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);  // queued, not sent
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5)) << "a STOP without RESUME must not block without limit";
    // Gives an object sent by mistake the time to arrive. Without the pause the unchanged count
    // would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fw->objectsReceived(), before) << "sent while the box said stop";
    fw->sendFlowStatus(false);
    skipped_.clear();
    fw->sendDebugText("$marker2");
    ASSERT_FALSE(readUntil([](const Bytes& o) { return textOf(o) == "$marker2"; }).empty());
    EXPECT_EQ(!skipped_.empty() && skipped_[0] == Bytes({6, 0xFF, 4, 0, 0, 0}), filter == 0);
    ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
    ASSERT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf).empty());
    ASSERT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf).empty()) << "the queued object went out after RESUME";
    // One object from the queue and one written after the resume: two more than before, so the
    // queued one went out once and was not lost.
    EXPECT_EQ(fw->objectsReceived(), before + 2);
    write(object(0, QZ_OID_DriverCloseReq));
  }
}

TEST_F(QuzarUsbTest, FullTransmitRingUnderStopReportsBufferFull) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  box.quzarFirmware()->sendFlowStatus(true);
  box.quzarFirmware()->sendDebugText("$stopped");
  // Reading the marker proves that the stop, which was sent before it, has been taken in. Writes
  // made earlier could still reach the box and spoil the count of queued objects.
  ASSERT_FALSE(readUntil([](const Bytes& o) { return textOf(o) == "$stopped"; }).empty());
  // Counts the objects accepted while nothing can leave. The bound of 1000 ends the loop should
  // the ring never report that it is full, and r would then still be QZ_OK.
  uint32_t queued = 0;
  uint16_t r = QZ_OK;
  while ((r = write(object(QZ_GID_DirectAccess, 1, {1}))) == QZ_OK && queued < 1000) ++queued;
  EXPECT_EQ(r, QZERR_WR_BUFFER_FULL);
  EXPECT_EQ(queued, 499u);
  box.quzarFirmware()->sendFlowStatus(false);
  box.quzarFirmware()->sendDebugText("$resumed");
  ASSERT_FALSE(readUntil([](const Bytes& o) { return textOf(o) == "$resumed"; }).empty());
  EXPECT_EQ(write(object(QZ_GID_DirectAccess, 1, {2})), QZ_OK);
  uint32_t echoes = 0;
  while (!readObject(QZ_GID_DirectAccess, 1, 2000).empty()) ++echoes;
  // The 499 queued objects and the one written after the resume. The object refused with
  // QZERR_WR_BUFFER_FULL must not turn up among the echoes. The loop ends at the first 2000 ms
  // without one.
  EXPECT_EQ(echoes, 500u);
}

TEST_F(QuzarUsbTest, FlowStatusBytesInsideAnObjectAreNotCutOut) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // A 12-byte object split in the middle: its second transfer starts with
  // bytes that look like a STOP.
  const Bytes payload = {0x11, 0x22, 0x33, 6, 0xFF, 4, 0, 1, 0};
  box.quzarFraming()->splitNext();
  box.quzarFirmware()->sendRaw(object(QZ_GID_DirectAccess, 0x20, payload));
  Bytes got = readObject(QZ_GID_DirectAccess, 0x20);
  EXPECT_EQ(got, object(QZ_GID_DirectAccess, 0x20, payload));
  // The object came through whole, but the bytes could have been acted on as well. If sending had
  // stopped, this request would stay in the queue and its answer would not come.
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  EXPECT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf, 1000).empty()) << "flow taken as STOP";
}

// ---- removal, flood, bad input ----------------------------------------------------

TEST_F(QuzarUsbTest, UnplugDuringAConnectionGivesOneRemovalThenChannelOpen) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // Arms the removal for the box's next transfer; the request that follows causes it, so the box
  // vanishes in the middle of its answer.
  box.quzarFraming()->unplugMidNext();
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  Bytes removed = readUntil([](const Bytes& o) { return o[1] == QZ_GID_Glob && o[2] == 0xFF; }, 5000);
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(textOf(removed), "device removed");
  uint16_t r;
  // The removal is told once as an object. Later reads and writes get a result code, and the
  // second read below checks that no further indication is queued behind the first.
  readOnce(&r);
  EXPECT_EQ(r, QZERR_CHANNEL_OPEN);
  EXPECT_EQ(write(canTx(0x7DF, {1})), QZERR_CHANNEL_OPEN);
  readOnce(&r);
  EXPECT_EQ(r, QZERR_CHANNEL_OPEN) << "exactly one removal indication";
  // The close still succeeds without a box, and it ends the removed state: the next read reports
  // an empty queue and no longer a channel error.
  ASSERT_EQ(write(object(0, QZ_OID_DriverCloseReq)), QZ_OK);
  readOnce(&r);
  EXPECT_EQ(r, QZERR_RD_NO_OBJ_AVAILABLE);
  boxes_.clear();
  plugRunning();
  EXPECT_EQ(open(0, "CL21"), "");
}

TEST_F(QuzarUsbTest, FloodThatFillsTheReceiveRingThenClose) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  box.quzarFirmware()->flood(3000, 32);
  // Nothing is read during this time, so the receive side fills up. The close then has to end a
  // receive thread that may have no room left, and must do so within three seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(object(0, QZ_OID_DriverCloseReq)), QZ_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  uint16_t r;
  readOnce(&r);
  // What stayed in the ring may still be read; nothing hangs or crashes.
  EXPECT_TRUE(r == QZ_OK || r == QZERR_RD_NO_OBJ_AVAILABLE);
  // Objects left over from the flood must not keep the channel from opening again.
  EXPECT_EQ(open(0, "CL21"), "");
}

TEST_F(QuzarUsbTest, FloodReadInFullLosesNothing) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  constexpr uint32_t kCount = 2000;
  box.quzarFirmware()->flood(kCount, 16);
  for (uint32_t i = 0; i < kCount; ++i) {
    Bytes o = readObject(QZ_GID_CanL2, QZ_OID_CanL2RxObjectInd);
    ASSERT_EQ(o.size(), 18u) << i;
    // The flood numbers its frames in the first four data bytes, highest byte first. Only the
    // first needs the cast: shifted by 24 as an int, a value from 0x80 up would run into the sign
    // bit.
    const uint32_t counter = (uint32_t{o[10]} << 24) | (o[11] << 16) | (o[12] << 8) | o[13];
    // Asserted, so that the first gap ends the test. After it each further frame would differ too.
    ASSERT_EQ(counter, i);
  }
}

// More than the driver's receive ring and the library's ring together while
// the client does not read: the box is held back, nothing is dropped.
TEST_F(QuzarUsbTest, FloodWhileTheClientDoesNotReadLosesNothing) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  constexpr uint32_t kCount = 6000;  // 108,000 bytes
  // Written by the flood thread and read by this one while both run, hence atomic.
  std::atomic<bool> sent{false};
  // The flood runs in its own thread because the box is held back while nobody reads. Waiting for
  // it in this thread, which is also the reader, could block for good.
  std::thread flood([&] {
    box.quzarFirmware()->flood(kCount, 16);
    sent = true;
  });
  // Give the box time to send all it can before anything is read.
  for (int i = 0; i < 100 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t next = 0;
  // Leaves the loop with break instead of ASSERT: a failed ASSERT returns from the test, and
  // destroying a std::thread that has not been joined ends the whole program.
  for (; next < kCount; ++next) {
    Bytes o = readObject(QZ_GID_CanL2, QZ_OID_CanL2RxObjectInd);
    if (o.size() != 18u) break;
    const uint32_t counter = (uint32_t{o[10]} << 24) | (o[11] << 16) | (o[12] << 8) | o[13];
    if (counter != next) break;
  }
  flood.join();
  EXPECT_EQ(next, kCount) << "objects lost or out of order";
}

TEST_F(QuzarUsbTest, BadObjectsGetTheirResultCodes) {
  plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // The length counts the three header bytes, so 3 is the smallest that can be right. The buffer
  // itself has four bytes; just the length in it is wrong.
  for (uint8_t len : {0, 1, 2}) {
    Bytes o = {len, 3, 20, 0};
    EXPECT_EQ(write(o), QZERR_ILLEGALOBJECT);
  }
  EXPECT_EQ(write_(nullptr), QZERR_ILLEGALOBJECT);
  EXPECT_EQ(read_(nullptr), QZERR_ILLEGALOBJECT);
  // QZ_OK means that the object was accepted, not that it was understood. The complaint comes back
  // later as an object of the global group with a text.
  ASSERT_EQ(write(object(0x77, 2)), QZ_OK);  // unknown group: the box answers
  Bytes err = readObject(QZ_GID_Glob, 0xFF);
  EXPECT_EQ(textOf(err), "unknown group 0x77");
  ASSERT_EQ(write(object(0, 8)), QZ_OK);  // the serial library's object
  EXPECT_EQ(textOf(readObject(QZ_GID_Glob, 0xFF)), "Driver group: unknown object identifier 0x08");
}

TEST_F(QuzarUsbTest, HostileObjectLengthsFromTheBoxAreDropped) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  // The length 2 is shorter than the header, so there is no telling where the next object would
  // begin.
  box.quzarFirmware()->sendRaw(Bytes{2, 0xFF, 0xFF, 0x00, 1});
  // What the library read together with the bad length is dropped with it;
  // the stream recovers with the next transfer that starts an object.
  Bytes after;
  // A marker may be read together with the bad bytes and be dropped with them, so up to 20 are
  // sent, each with 200 ms to arrive.
  for (int i = 0; i < 20 && after.empty(); ++i) {
    box.quzarFirmware()->sendDebugText("$after");
    after = readUntil([](const Bytes& o) { return textOf(o) == "$after"; }, 200);
  }
  EXPECT_FALSE(after.empty());
  EXPECT_TRUE(skipped_.empty()) << "an object was made of the bad bytes";
}

// ---- debug log and registry modes -------------------------------------------------

TEST_F(QuzarUsbTest, DebugLogOnlyWhenItExistsAndThePreviousBecomesBackup) {
  plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  write(object(0, QZ_OID_DriverCloseReq));
  EXPECT_FALSE(std::filesystem::exists(home_ + "DebugLog.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "backup.log"));

  // An existing file is what turns the log on. The temporary stream is closed at the end of this
  // statement, so the content is on disk before the open moves it to the backup.
  std::ofstream(home_ + "DebugLog.txt") << "old content\n";
  ASSERT_EQ(open(0, "CL21"), "");
  write(object(0, QZ_OID_DriverCloseReq));
  EXPECT_EQ(testenv::readFile(home_ + "backup.log"), "old content\n");
  const std::string log = testenv::readFile(home_ + "DebugLog.txt");
  EXPECT_NE(log.find("+++++ DriverOpen"), std::string::npos);
  EXPECT_NE(log.find("----- DriverClose"), std::string::npos);
}

// The log's lines without their time prefix ("%011llu " or "%010lu ").
std::vector<std::string> logLines(const std::string& path) {
  // Static, so that the expression is built once; a test below calls this again and again while it
  // waits for a line.
  static const std::regex count("^[0-9]{10,11} ");
  std::vector<std::string> lines;
  std::istringstream in(testenv::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, count, ""));
  return lines;
}

// Index of the first line at or after `from` equal to `want`; -1 when none.
long findLine(const std::vector<std::string>& lines, const std::string& want, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == want) return static_cast<long>(i);
  return -1;
}

TEST_F(QuzarUsbTest, DebugLogDecodesTransfersKLineObjectsResultsAndSignals) {
  auto& box = plugRunning();
  std::ofstream(home_ + "DebugLog.txt") << "";
  ASSERT_EQ(open(0, "CL21"), "");

  box.quzarFraming()->splitNext();
  ASSERT_EQ(write(object(QZ_GID_Glob, QZ_OID_GlobDeviceInfoReq)), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_Glob, QZ_OID_GlobDeviceInfoConf).empty());

  // Eleven bytes with the header, the "tx: Len 11" looked for below. The count is 2 and the bytes
  // for the line are 0x81 and 0x33, which the log has to show without the values between them.
  ASSERT_EQ(write(object(QZ_GID_KLine, QZ_OID_KLineTxBlockReq, {0, 2, 0xE8, 0x03, 0x81, 30, 0, 0x33})), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_KLine, QZ_OID_KLineTxBlockConf).empty());
  ASSERT_EQ(write(object(QZ_GID_KLine, QZ_OID_KLineFastInitReq, {0})), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_KLine, QZ_OID_KLineFastInitConf).empty());
  ASSERT_FALSE(readObject(QZ_GID_KLine, QZ_OID_KLineRxDataInd, 3000).empty());
  // Reads until the queue is empty. The last read writes the "no object" line, which later serves
  // as the mark behind which the flood's entries are searched.
  uint16_t r = QZ_OK;
  while (r == QZ_OK) readOnce(&r);
  EXPECT_EQ(r, QZERR_RD_NO_OBJ_AVAILABLE);

  // A full receive ring: wait (bounded) until the receive thread says so,
  // then every read leaves objects behind.
  constexpr uint32_t kFlood = 600;
  box.quzarFirmware()->flood(kFlood, 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The log is read while the driver still writes it. After 20 seconds the wait is given up and
  // the check for RXTH.1 further down reports the failure.
  while (findLine(logLines(home_ + "DebugLog.txt"), "<<<< SetEvent() - RXTH.1") < 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (uint32_t i = 0; i < kFlood; ++i) ASSERT_FALSE(readObject(QZ_GID_CanL2, QZ_OID_CanL2RxObjectInd).empty()) << i;
  write(object(0, QZ_OID_DriverCloseReq));

  const auto lines = logLines(home_ + "DebugLog.txt");
  const std::string all = testenv::readFile(home_ + "DebugLog.txt");
  // The identification during the open: request and answer by name.
  const long ask = findLine(lines, "tx: Len 4");
  ASSERT_GE(ask, 0) << all.substr(0, 3000);
  EXPECT_EQ(lines[ask + 1], "    QZ_GID_Driver GetHwSwInfo");
  EXPECT_EQ(lines[ask + 2], "    04 00 00 FC");
  const long answer = findLine(lines, "    HwSwInfo", ask);
  ASSERT_GE(answer, 0);
  EXPECT_EQ(lines[answer - 1], "rx: Len 64");
  EXPECT_EQ(lines[answer + 1].substr(0, 12), "    40 40 00");
  // Three spaces, then a space and two digits for each byte, 51 characters for a full line. That
  // the fourth line is full shows that all 64 bytes were dumped.
  EXPECT_EQ(lines[answer + 4].size(), 3 + 16 * 3u) << "64 bytes: four lines of sixteen";
  EXPECT_GE(findLine(lines, "<<<< SetEvent() - WOTH", answer), 0) << "the open confirmation";

  // The device information answer was sent in two transfers; the driver
  // may hand both halves over in one read. When it does not, the first half
  // ends in " <<" and the rest, in the next read, ends in " >>".
  const auto endsWith = [](const std::string& l, const char* mark) {
    return l.size() >= 3 && l.compare(l.size() - 3, 3, mark) == 0;
  };
  const long info = findLine(lines, "    QZ_GID_Glob QZ_OID_GlobDeviceInfoConf", answer);
  ASSERT_GE(info, 1) << all.substr(0, 6000);
  EXPECT_EQ(lines[info - 1].substr(0, 8), "rx: Len ");
  // Walks over the indented dump lines to the first half's end mark or to the first line that is
  // not indented. The closing "----- DriverClose" line has no indent and so stops the walk at the
  // latest.
  long last = info + 1;
  while (lines[last].rfind("    ", 0) == 0 && !endsWith(lines[last], " <<")) ++last;
  if (endsWith(lines[last], " <<")) {
    std::string around;
    for (long i = info - 1; i < last + 8 && i < static_cast<long>(lines.size()); ++i) around += lines[i] + "\n";
    SCOPED_TRACE(around);
    // Lines of the client's thread may come between the two reads.
    long next = last + 1;
    while (next < static_cast<long>(lines.size()) && lines[next].rfind("rx: Len ", 0) != 0) ++next;
    // Looks at up to four lines after the header of the next read. If none of them carries the end
    // mark, rest reaches next + 5 and the check fails.
    long rest = next + 1;
    while (rest < next + 5 && !endsWith(lines[rest], " >>")) ++rest;
    EXPECT_LT(rest, next + 5);
  }

  const long tx = findLine(lines, ">>>>K-TX-Data [  2] 81 33", info);
  ASSERT_GE(tx, 0) << all;
  // The box's answer may be logged before the client's write is.
  const long txDump = findLine(lines, "tx: Len 11", tx);
  ASSERT_GE(txDump, 0);
  EXPECT_EQ(lines[txDump + 1], "    QZ_GID_KLine QZ_OID_KLineTxBlockReq");
  // Searched from tx and not from txDump, since the confirmation may have been logged before the
  // dump of the write.
  const long txConf = findLine(lines, "<<<< K-Line tx block with inter byte space success", tx);
  const long fast = findLine(lines, "<<<< K-Line enable fast initialization success", txConf);
  EXPECT_GE(txConf, 0);
  ASSERT_GE(fast, 0);
  long rx = -1;
  for (size_t i = fast; i < lines.size() && rx < 0; ++i)
    if (lines[i].rfind("<< K-RX-Data [", 0) == 0) rx = static_cast<long>(i);
  ASSERT_GE(rx, 0) << all;
  // The entry has a fixed shape: the times stand two lines after the data, and the line for the
  // object handed to the client comes right after them.
  EXPECT_EQ(lines[rx + 2].rfind("<< K-RX-Times    ", 0), 0u);
  EXPECT_EQ(lines[rx + 3].rfind("<<<< QZRDOBJECT [", 0), 0u);
  const long none = findLine(lines, "<<<< QZRDOBJECT - return QZERR_RD_NO_OBJ_AVAILABLE", rx);
  ASSERT_GE(none, 0);

  const long full = findLine(lines, "<<<< SetEvent() - RXTH.1", none);
  ASSERT_GE(full, 0) << "the receive ring never filled";
  EXPECT_GE(findLine(lines, "<<<< SetEvent() - RXTH.2", none), 0);
  EXPECT_GE(findLine(lines, "<<<< SetEvent() - MORE DATA AVAILABLE", full), 0);
  EXPECT_EQ(lines.back(), "----- DriverClose");
}

TEST_F(QuzarUsbTest, OpenModesFromTheRegistryAreOnlyTakenWhenSafe) {
  const std::string fw = makeFirmware(home_ + "KV1UCL21.H86", "5.55");
  // The content is kept to prove afterwards that opening with the mode "w" from the registry did
  // not touch the file.
  const std::string before = testenv::readFile(fw);
  auto key = interfaceKey();
  key.setString("_fopen_s hexfile", "w");   // would empty the firmware file
  key.setString("_fopen_s 1", "a+");        // would create the log
  key.setString("_fopen_s 2", "r");         // would give a log that cannot be written
  std::ofstream(home_ + "DebugLog.txt") << "";
  auto& box = plug(quzarBox());
  ASSERT_EQ(open(0, "CL21"), "");
  write(object(0, QZ_OID_DriverCloseReq));
  // The refused mode must not cost the download: the firmware file is still read and its version
  // runs.
  EXPECT_EQ(box.runningVersion(), "5.55");
  EXPECT_EQ(testenv::readFile(fw), before);
  const std::string log = testenv::readFile(home_ + "DebugLog.txt");
  EXPECT_NE(log.find("_fopen_s hexfile 'w' is not allowed"), std::string::npos) << log.substr(0, 2000);
  // This line could not be in the log had the mode "r" been used for it.
  EXPECT_NE(log.find("+++++ DriverOpen"), std::string::npos);
}

}  // namespace

namespace {

using namespace qztest;

TEST_F(QuzarUsbTest, CloseSendsBusOffPastAStop) {
  auto& box = plugRunning();
  ASSERT_EQ(open(0, "CL21"), "");
  ASSERT_EQ(write(object(QZ_GID_CanL2, QZ_OID_CanL2BusOnReq, {0})), QZ_OK);
  ASSERT_FALSE(readObject(QZ_GID_CanL2, 9).empty());
  box.quzarFirmware()->sendFlowStatus(true);
  box.quzarFirmware()->sendDebugText("$stopped");
  // Only when the marker has been read is the stop known to be in force, so that the close below
  // really has to send past it.
  ASSERT_FALSE(readUntil([](const Bytes& o) { return std::string(o.begin() + 3, o.end()) == "$stopped"; }).empty());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(object(0, QZ_OID_DriverCloseReq)), QZ_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The box may handle the BusOff after the close has returned, so it gets up to 100 times 10 ms,
  // one second.
  for (int i = 0; i < 100 && box.quzarFirmware()->busOn(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(box.quzarFirmware()->busOn()) << "BusOff did not reach the box";
}

}  // namespace
