// The bootstrap loader against a box's answers from memory: what a box that
// answers wrongly, too briefly or without end does to each step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FirmwareLoader.h"
#include "support/MemoryLine.h"

namespace {

using linkserial::CFirmwareLoader;
using testenv::MemoryLine;

const std::vector<uint8_t> kIdentQuery = {0x05, 0x04, 0x04, 0x00, 0x00, 0xFC, 0x00};

// The identification answer's first block: 02 40, the object (length 0x42,
// then the 62-byte record from its byte 2 on), a checksum.
std::vector<uint8_t> firstBlock(uint32_t serialNumber) {
  std::vector<uint8_t> block = {0x02, 0x40, 0x42, 0x00};
  std::vector<uint8_t> record(62, 0);
  std::memcpy(record.data() + 4, &serialNumber, 4);
  block.insert(block.end(), record.begin(), record.end());
  block.push_back(0x00);  // the checksum is not examined
  return block;
}
const std::vector<uint8_t> kLastBlock = {0x04, 0x02, 0x00, 0x00, 0x00};

TEST(FirmwareLoader, ReadsTheIdentificationAndAcknowledgesEachBlock) {
  MemoryLine line;
  line.answer({0x06});
  line.answer(firstBlock(12345678));
  line.answer(kLastBlock);
  CFirmwareLoader loader(line, {});
  HwSwInfo info{};
  ASSERT_TRUE(loader.ReadHwSwInfo(&info));
  EXPECT_EQ(+info.serialNumber, 12345678u);
  auto want = kIdentQuery;
  want.insert(want.end(), {0x06, 0x06});
  EXPECT_EQ(line.written(), want);
}

TEST(FirmwareLoader, RefusesAnIdentificationOfTheWrongLength) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> answers;
  };
  auto first = firstBlock(42);
  const std::vector<uint8_t> shortFirst(first.begin(), first.end() - 1);
  const Case cases[] = {
      {"no ACK", {}},
      {"first block one byte short", {{0x06}, shortFirst}},
      {"first block of another type", {{0x06}, [&] { auto b = first; b[0] = 0x04; return b; }()}},
      {"first block with another length", {{0x06}, [&] { auto b = first; b[1] = 0x3F; return b; }()}},
      {"no last block", {{0x06}, first}},
      {"last block short", {{0x06}, first, {0x04, 0x02, 0x00, 0x00}}},
      {"last block of another type", {{0x06}, first, {0x01, 0x02, 0x00, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLine line;
    for (const auto& a : c.answers) line.answer(a);
    CFirmwareLoader loader(line, {});
    HwSwInfo info{};
    info.serialNumber = 7;
    EXPECT_FALSE(loader.ReadHwSwInfo(&info));
    EXPECT_EQ(+info.serialNumber, 7u) << "the record is taken only from a whole answer";
  }
}

// A box that never stops sending one byte: every step ends after a bounded
// number of reads, and succeeds only where that byte is the answer it waits
// for at every point.
TEST(FirmwareLoader, EveryStepEndsWhenTheBoxNeverStopsTalking) {
  testenv::LoaderImages images;
  using Step = std::function<bool(CFirmwareLoader&)>;
  struct Case {
    const char* name;
    Step step;
    uint8_t endless;
    bool succeeds;
  };
  const Step lifeSign = [](CFirmwareLoader& l) { return l.WaitLifeSign(3000); };
  const Step ident = [](CFirmwareLoader& l) { HwSwInfo i{}; return l.ReadHwSwInfo(&i); };
  const Step boot = [&](CFirmwareLoader& l) { return l.EnterBootstrap(images.first); };
  const Step second = [&](CFirmwareLoader& l) { return l.SendSecondStage(images.second); };
  const Step ram = [&](CFirmwareLoader& l) { return l.TransferFirmware(images.firmware, false); };
  const Step flash = [&](CFirmwareLoader& l) { return l.TransferFirmware(images.firmware, true); };
  const Case cases[] = {
      {"life sign, AA", lifeSign, 0xAA, true},   {"life sign, 55", lifeSign, 0x55, false},
      {"identification, 06", ident, 0x06, false}, {"identification, 02", ident, 0x02, false},
      {"first stage, 01", boot, 0x01, false},     {"first stage, FF", boot, 0xFF, false},
      {"second stage, 03", second, 0x03, false},  {"second stage, 04", second, 0x04, false},
      {"RAM, 10", ram, 0x10, true},               {"RAM, 00", ram, 0x00, false},
      {"flash, 10", flash, 0x10, true},           {"flash, 11", flash, 0x11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLine line;
    line.endlessly(c.endless);
    CFirmwareLoader loader(line, {});
    EXPECT_EQ(c.step(loader), c.succeeds);
    EXPECT_LE(line.reads(), 40u);
  }
}

TEST(FirmwareLoader, TakesTheWholeDownloadFromAWellBehavedBox) {
  testenv::LoaderImages images;
  MemoryLine line;
  line.answer({0x00});  // the loader's identification byte
  line.answer({0x01});  // first stage running, after 32 bytes
  line.answer({0x02});  // first stage complete
  line.answer({0x03});  // second stage received
  line.answer({0x04});  // second stage running
  for (int i = 0; i < 6; ++i) line.answer({0x10});  // hello, erase, 2 blocks, end, start
  CFirmwareLoader loader(line, {});
  ASSERT_TRUE(loader.EnterBootstrap(images.first));
  ASSERT_TRUE(loader.SendSecondStage(images.second));
  ASSERT_TRUE(loader.TransferFirmware(images.firmware, true));
  EXPECT_EQ(line.answersLeft(), 0u);
  // The last bytes: the end of the firmware and the start command.
  const auto& w = line.written();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(w.end() - 3, w.end()), (std::vector<uint8_t>{0x01, 0xFF, 0xC1}));
}

}  // namespace
