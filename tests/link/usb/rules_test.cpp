// The text and byte rules inside linkusb, tested directly: path resolution,
// serial number texts, product lists, CRC-16, bootloader blocks, and how a
// firmware file is cut into download blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Firmware.h"
#include "UsbSettings.h"
#include "support/TestEnv.h"
#include "usbbox/usb_box.h"

namespace {

using namespace linkusb;
// Small inputs made by hand go straight into the library's functions, with no box or bus, and
// whole results are compared. The path, serial number and product rules take text and are checked
// by value. The firmware tests write hex text to a temporary file and read it back as blocks under
// a policy and a set of limits, so a failure points at joining, splitting or refusing. This policy
// serves the download tests; those for the address and size limits use the one for boot images.
const linklayer::hex::Policy kUsb = linklayer::hex::Policy::usbDownload();

TEST(ResolveFilePath, PlusFolderBesideTheLibraryOverridesTheConfiguredFolder) {
  struct Case {
    const char* value;
    const char* library;
    const char* expected;
  } cases[] = {
      {"C:\\Prog\\FW.H86", "C:\\Prog\\+New\\", "C:\\Prog\\+New\\FW.H86"},
      {"C:\\Prog\\FW.H86", "c:\\prog\\+New\\", "c:\\prog\\+New\\FW.H86"},  // folders compare without case
      {"C:\\Prog\\FW.H86", "C:\\Prog\\Sub\\", "C:\\Prog\\FW.H86"},
      {"C:\\Prog\\FW.H86", "C:\\Prog\\+A\\B\\", "C:\\Prog\\FW.H86"},
      {"C:\\Prog\\FW.H86", "C:\\Prog\\", "C:\\Prog\\FW.H86"},
      {"/opt/q/fw.h86", "/opt/q/+beta/", "/opt/q/+beta/fw.h86"},
      {"/opt/q/fw.h86", "/opt/other/+beta/", "/opt/q/fw.h86"},
      {"fw.h86", "/opt/q/", "fw.h86"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveFilePath(c.value, c.library), c.expected) << c.value << " in " << c.library;
}

TEST(SerialTexts, DeviceIdWidthAndSelectorNumber) {
  // Product 13 has eight digits and the others tested here six, filled with zeros from the left.
  EXPECT_EQ(formatDeviceId("4711", 13), "00004711");
  EXPECT_EQ(formatDeviceId("4711", 3), "004711");
  // Reading stops at the first character that is no digit, so 4711abc counts as 4711.
  EXPECT_EQ(formatDeviceId("4711abc", 4), "004711");
  EXPECT_EQ(formatDeviceId("", 4), "000000");
  EXPECT_EQ(serialFromSelector("USB:00123456"), 123456u);
  EXPECT_EQ(serialFromSelector("00123456"), 123456u);
  EXPECT_EQ(serialFromSelector("0"), 0u);
  EXPECT_EQ(serialFromSelector(""), 0u);
}

TEST(ProductList, FirstAttachedBoxOfTheListInEnumerationOrder) {
  const std::vector<std::string> present = {"USB\\VID_1D6B&PID_0002\\1", "USB\\VID_ABCD&PID_0008\\123456",
                                            "USB\\VID_ABCD&PID_0004\\654321"};
  // The order of the attached boxes decides, not that of the list: 4 is listed first, but 8 comes
  // first on the bus.
  EXPECT_EQ(firstAttachedProduct({4, 8}, present, 0xABCD), 8u);
  EXPECT_EQ(firstAttachedProduct({3}, present, 0xABCD), 0xFFFFFFFFu);
  // Product 4 is attached, but under another vendor number, and both must match.
  EXPECT_EQ(firstAttachedProduct({4}, present, 0x1234), 0xFFFFFFFFu);
  EXPECT_EQ(productOfInstanceId("USB\\VID_ABCD&PID_F009\\1"), 0xF009u);
  // The product digits start at position 17, behind the vendor part. This text ends before that,
  // so it has to give the value for no product and not be read past its end.
  EXPECT_EQ(productOfInstanceId("USB\\short"), 0xFFFFFFFFu);
}

// 0x4B37 is the known check value of this CRC for the digits 1 to 9. Library and simulated box are
// each held against it, because two functions that merely agree could share a mistake.
TEST(Crc16, ModbusParametersOnBothSides) {
  const std::string check = "123456789";
  std::vector<uint8_t> bytes(check.begin(), check.end());
  EXPECT_EQ(crc16(bytes), 0x4B37);
  EXPECT_EQ(boxsim::bootCrc16(bytes), 0x4B37);
}

TEST(BootBlock, LayoutCarriesCrcLengthServiceAndEvent) {
  const uint8_t payload[] = {0x00, 0xFF, 0x00, 0x00, 0x01};
  auto b = bootBlock(0, 0x37, payload, 0x11223344);
  // The size is fixed whatever the payload: 8 bytes of header, 65536 of data and 4 for the event
  // make 65548.
  ASSERT_EQ(b.size(), 65548u);
  EXPECT_EQ(b[4] | (b[5] << 8), 5);
  EXPECT_EQ(b[6] | (b[7] << 8), 0x37);
  EXPECT_EQ(b[8 + 1], 0xFF);
  // The CRC leaves out its own two bytes and the unused data area: from offset 2 it covers 6 bytes
  // of header and the 5 of payload.
  EXPECT_EQ(b[0] | (b[1] << 8), crc16(std::span<const uint8_t>(b).subspan(2, 6 + 5)));
  // The event follows the full data area, at 8 + 65536 = 65544, with its lowest byte first.
  EXPECT_EQ(b[65544], 0x44);
  EXPECT_EQ(b[65547], 0x11);
  EXPECT_EQ(b[8 + 5], 0);  // nothing behind the payload
}

class FirmwareBlocks : public ::testing::Test {
 protected:
  // Each call replaces the same file. The unnamed stream closes with its statement, so the
  // returned path can be read at once.
  std::string write(const std::string& text) {
    std::string path = dir_.file("fw.h86");
    std::ofstream(path) << text;
    return path;
  }
  testenv::TempDir dir_;
};

TEST_F(FirmwareBlocks, ContiguousRecordsJoinUntilTheLimitAndGapsSplit) {
  std::string text;
  // 4 records of 16 bytes at 0x0000.., then a gap, then one at 0x0100, all
  // under a segment base of 0x1000 (x16 = 0x10000).
  text += ":020000021000EC\n";
  for (int i = 0; i < 4; ++i) {
    char line[64];
    // The checksum is written as 00 whatever the data. Under this policy the file is read all the
    // same.
    std::snprintf(line, sizeof line, ":10%04X00", i * 16);
    text += line + std::string(32, '1') + "00\n";
  }
  text += ":10010000" + std::string(32, '2') + "00\n:00000001FF\nVersion 1.00\n";
  std::vector<ImageBlock> blocks;
  std::string error;
  ASSERT_TRUE(readFirmwareBlocks(write(text), kUsb, 40, 247, &blocks, &error)) << error;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].address, 0x10000u);
  EXPECT_EQ(blocks[0].bytes.size(), 48u);  // 32 < 40, one more record makes 48
  // The first block closed at 48 bytes, so the fourth record opens another at 0x10000 + 0x30. The
  // gap up to 0x10100 then ends it at 16 bytes, far below the limit.
  EXPECT_EQ(blocks[1].address, 0x10030u);
  EXPECT_EQ(blocks[1].bytes.size(), 16u);
  EXPECT_EQ(blocks[2].address, 0x10100u);
  EXPECT_EQ(blocks[2].bytes[0], 0x22);
}

TEST_F(FirmwareBlocks, BlocksNeverPassTheHardMaximum) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, ":2C%04X00", i * 44);  // 44 bytes: the longest line of 99 characters
    text += line + std::string(88, 'A') + "00\n";
  }
  text += ":00000001FF\n";
  std::vector<ImageBlock> blocks;
  std::string error;
  // The joining limit of 1000 is out of reach for 176 bytes in all, so the hard maximum of 50
  // alone must split: two records of 44 bytes would already make 88.
  ASSERT_TRUE(readFirmwareBlocks(write(text), kUsb, 1000, 50, &blocks, &error)) << error;
  size_t total = 0;
  uint32_t next = 0;
  for (const auto& b : blocks) {
    EXPECT_LE(b.bytes.size(), 50u);
    EXPECT_EQ(b.address, next);  // split, never lost or moved
    next = b.address + static_cast<uint32_t>(b.bytes.size());
    total += b.bytes.size();
  }
  EXPECT_EQ(total, 176u);
}

TEST_F(FirmwareBlocks, BrokenFileIsRefusedWithTheLine) {
  std::vector<ImageBlock> blocks;
  std::string error;
  EXPECT_FALSE(readFirmwareBlocks(write(":10000000ZZ\n:00000001FF\n"), kUsb, 40, 247, &blocks, &error));
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  // A file that cannot be opened is a failure too, not an image without blocks.
  EXPECT_FALSE(readFirmwareBlocks(dir_.file("missing.h86"), kUsb, 40, 247, &blocks, &error));
}

TEST_F(FirmwareBlocks, LimitsRefuseAnImageTooLargeOrOutsideTheAddressSpace) {
  // 0x0FFFF0 + 16 bytes ends exactly at 1 MiB; one byte further does not fit.
  const std::string fits = ":020000040000FA\n:10FFF000" + std::string(32, '0') + "01\n:00000001FF\n";
  const std::string beyond = ":020000040100F9\n:01000000AA55\n:00000001FF\n";  // 0x1000000
  std::vector<ImageBlock> blocks;
  std::string error;
  // The third number caps the bytes of the whole image and the fourth the address space; 0
  // switches either one off. The two halves of this test use one cap each.
  BlockLimits limits{1400, 1654, 0, 0x100000};
  EXPECT_TRUE(readFirmwareBlocks(write(fits), linklayer::hex::Policy::bootImage(), limits, &blocks, &error)) << error;
  blocks.clear();
  EXPECT_FALSE(readFirmwareBlocks(write(beyond), linklayer::hex::Policy::bootImage(), limits, &blocks, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;

  std::string big;
  for (int i = 0; i < 5; ++i) {
    char line[64];
    // These records carry correct checksums: for i = 4 the sum 0x10 + 0x40 is 0x50, which gives
    // B0. The outer mask turns a result of 0x100 into 00.
    std::snprintf(line, sizeof line, ":10%04X00%s%02X\n", i * 16, std::string(32, '0').c_str(),
                  (0x100 - ((0x10 + i * 16) & 0xFF)) & 0xFF);
    big += line;
  }
  big += "Version 1.06\n";
  limits = BlockLimits{1400, 1654, 64, 0};
  blocks.clear();
  EXPECT_FALSE(readFirmwareBlocks(write(big), linklayer::hex::Policy::bootImage(), limits, &blocks, &error));
  EXPECT_NE(error.find("line 5"), std::string::npos) << error;
}

TEST(ImageVersion, TextAfterVersionInsideTheImage) {
  const std::string with = "xxVersion 2.10b\0yy";
  EXPECT_EQ(boxsim::imageVersion(std::vector<uint8_t>(with.begin(), with.end())), "2.10b");
  // An image without the word gives a fixed version text instead of an error.
  const std::string without = "no version here";
  EXPECT_EQ(boxsim::imageVersion(std::vector<uint8_t>(without.begin(), without.end())), "0.00");
}

}  // namespace
