/*
 * Checks how API numbers become trace text and which target and buffers each tested ioctl needs.
 * The functions are called directly with plain values, so no device or fixture is involved and the
 * tests can run in any order. Identifiers without a name fall back to UNKNOWN with eight hex
 * digits, while plain quantities such as millivolts or a data rate print in decimal. Expected
 * strings are compared exactly, odd capitals included.
 */
#include <gtest/gtest.h>

#include "api/Names.h"
#include "j2534.h"

namespace {

// One function pointer type fits all the single-value lookups, so one table can cover them;
// parameterValueText takes two arguments and has its own test.
struct NameCase {
  const char* what;
  std::string (*fn)(uint32_t);
  uint32_t value;
  const char* expected;
};

// The printed name need not equal the constant: SW_CAN_PS prints as SWCAN, and SYNC_JUMP_WIDTH
// with a lower-case d.
TEST(Names, IdentifiersPrintTheirTraceNames) {
  const NameCase cases[] = {
      {"device", names::protocolName, 0, "DEVICE_ID"},
      {"vpw", names::protocolName, J1850VPW, "J1850VPW"},
      {"sw iso", names::protocolName, SW_ISO15765_PS, "SW_ISO15765"},
      {"sw can", names::protocolName, SW_CAN_PS, "SWCAN"},
      {"second k-line", names::protocolName, ISO14230_2, "ISO14230_2"},
      {"mapping only", names::protocolName, ISO15765_CH1, "UNKNOWN(0x00009400)"},
      {"unknown protocol", names::protocolName, 0x0B, "UNKNOWN(0x0000000B)"},
      {"ioctl", names::ioctlName, GET_HARDWARE_INFO, "GET_HARDWARE_INFO"},
      {"ioctl 6", names::ioctlName, 6, "UNKNOWN(0x00000006)"},
      {"unnamed ioctl", names::ioctlName, SW_CAN_HS, "UNKNOWN(0x00008000)"},
      {"param", names::parameterName, SYNC_JUMP_WIDTH, "SYNC_JUMP_WIdTH"},
      {"param tidle", names::parameterName, TIDLE, "TIdLE"},
      {"unnamed param", names::parameterName, SW_CAN_HS_DATA_RATE, "UNKNOWN(0x00008010)"},
      {"filter", names::filterTypeName, FLOW_CONTROL_FILTER, "FLOW_CONTROL_FILTER"},
      {"filter 0", names::filterTypeName, 0, "UNKNOWN(0x00000000)"},
      {"voltage off", names::voltageName, VOLTAGE_OFF, "VOLTAGE_OFF"},
      {"short", names::voltageName, SHORT_TO_GROUND, "SHORT_TO_GROUND"},
      {"millivolts", names::voltageName, 12300, "12300"},
      {"last named code", names::errorName, ERR_NOT_UNIQUE, "ERR_NOT_UNIQUE"},
      {"baudrate code", names::errorName, ERR_INVALID_BAUDRATE, "UNKNOWN(0x00000019)"},
      {"device id code", names::errorName, ERR_INVALID_DEVICE_ID, "UNKNOWN(0x0000001A)"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.fn(c.value), c.expected) << c.what;
}

// The parameter decides what a value means: 1 is ON for LOOPBACK, ODD_PARITY for PARITY and 7
// Databits for DATA_BITS.
TEST(Names, ParameterValues) {
  EXPECT_EQ(names::parameterValueText(LOOPBACK, 1), "ON");
  EXPECT_EQ(names::parameterValueText(NETWORK_LINE, 2), "BUS_MINUS");
  EXPECT_EQ(names::parameterValueText(PARITY, 1), "ODD_PARITY");
  EXPECT_EQ(names::parameterValueText(DATA_BITS, 1), "7 Databits");
  EXPECT_EQ(names::parameterValueText(FIVE_BAUD_MOD, 3), "Fivebaud - 9141 Init");
  EXPECT_EQ(names::parameterValueText(PARITY, 7), "UNKNOWN(0x00000007)");
  EXPECT_EQ(names::parameterValueText(DATA_RATE, 500000), "500000");
}

TEST(Names, FlagBitsInTraceOrder) {
  // 0x109 is 0x100 + 0x8 + 0x1, and the names follow from the highest bit down.
  EXPECT_EQ(names::rxStatusText(0x109), "(0x00000109) CAN_29BIT_Id | TX_DONE | TX_MSG_TYPE");
  EXPECT_EQ(names::rxStatusText(0), "(0x00000000)");
  // One bit, two names.
  EXPECT_EQ(names::txFlagsText(0x200), "(0x00000200) WAIT_P3_MIN_ONLY | ISO9141_NO_CHECKSUM");
  // 0x800340 is 0x800000 + 0x200 + 0x100 + 0x40. The second name of 0x200 comes after the one for
  // 0x100, so the order is a fixed list and not strictly by bit.
  EXPECT_EQ(names::txFlagsText(0x800340),
            "(0x00800340) SCI_TX_VOLTAGE | WAIT_P3_MIN_ONLY | CAN_29BIT_Id | "
            "ISO9141_NO_CHECKSUM | ISO15765_FRAME_PAD");
  // A bit without a name adds no text; only the hex value shows it.
  EXPECT_EQ(names::txFlagsText(0x400), "(0x00000400)");
}

TEST(Names, IoctlChecks) {
  EXPECT_EQ(names::ioctlInfo(6).target, names::IoctlTarget::Invalid);
  // The whole 32-bit value must match: cut to its low 16 bits, 0x10005 would become 5, a valid
  // ioctl.
  EXPECT_EQ(names::ioctlInfo(0x10005).target, names::IoctlTarget::Invalid);
  const auto& selftest = names::ioctlInfo(SELFTEST);
  EXPECT_EQ(selftest.target, names::IoctlTarget::Device);
  EXPECT_TRUE(selftest.needsInput && selftest.needsOutput);
  const auto& fiveBaud = names::ioctlInfo(FIVE_BAUD_INIT);
  EXPECT_EQ(fiveBaud.target, names::IoctlTarget::Channel);
  EXPECT_TRUE(fiveBaud.needsInput && fiveBaud.needsOutput);
  EXPECT_FALSE(names::ioctlInfo(FAST_INIT).needsInput);
  EXPECT_TRUE(names::ioctlInfo(READ_VBATT).needsOutput);
}

}  // namespace
