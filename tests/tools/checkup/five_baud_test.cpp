// The five-baud test against the simulated K-line (the engine unit at 0x10
// with key bytes 08 08, sub key bytes 01 8A and an ID code), its faults, and
// the fault counter, compared as whole logs.
#include <cstdio>
#include <cstring>

#include "CheckupFixture.h"
#include "kline/kline_wire.h"
#include "platform/registry.h"

namespace checkuptest {
namespace {

using boxsim::quzar::KLineFaults;
using checkup::Outcome;
using Bytes = std::vector<uint8_t>;

// Checks the five-baud test by assembling the expected log from pieces in the order the test runs:
// heading, driver open, K-line initialisation, five-baud confirmation, then the communication
// check without a mode or the ID exchange with one, close and summary. Small helpers build the
// simulated unit's messages as byte vectors and print them the way the log does.
// FiveBaudTest::run() sets the simulator's faults, runs the test over USB and returns its log. The
// fault counter belongs to the process, so the cases read it before a run and compare with that
// value, not with zero.
std::string hex(const std::string& head, const Bytes& b) {
  std::string out = head;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, " %02X", v);
    out += buf;
  }
  return out;
}

// The simulator's RxDataInd carrying these bytes, as one log line.
Bytes rxDataInd(const Bytes& bytes) {
  // Three bytes per received byte after a 10-byte header, rounded up to an even number. Four bytes
  // give 22, three give 19 and so 20. The length must fit the single byte o[0], which holds up to
  // 81 received bytes.
  const size_t length = (3 * bytes.size() + 10 + 1) & ~size_t{1};
  Bytes o(length, 0);
  o[0] = static_cast<uint8_t>(length);
  o[1] = 0xF0;
  o[2] = 0x2B;
  o[9] = static_cast<uint8_t>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The first byte of a group is 0 for the first received byte and 1 for the later ones; the
    // middle one stays 0 from the initialisation. For four bytes the data lands at offsets 12, 15,
    // 18 and 21, the last being the end of the 22-byte object.
    o[10 + 3 * i] = i == 0 ? 0 : 1;
    o[12 + 3 * i] = bytes[i];
  }
  return o;
}

// The length comes from strlen, so the terminating zero is not part of the message.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// Takes the first vector by value and appends to that copy, so constants can be passed and calls
// nested.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kOpen =
    "Quzar DLL loaded\n"
    "Event registered\n"
    "\n"
    "Driver open request\n"
    "Driver opened\n"
    "\n";
const std::string kInitOk =
    "ISO9141 Initialisation Confirmation\n"
    "Initialisation SUCCESS\n"
    "\n";
// Starts with a blank line of its own. Directly after kInitOk, which ends with one, the log
// therefore has two in a row.
const std::string kClose =
    "\n"
    "Driver closed\n"
    "Quzar DLL unloaded!\n";

// Takes the address as the log prints it, not as it was typed: "10" for an input of 0x10, and "00"
// for an empty one.
std::string head(const char* address) {
  return std::string("------------------------------------------------------------\n"
                     "---  Quzar ISO9141 - 5 Baud Init Test  --------------------\n"
                     "ECU Address: ") +
         address + "\n\n";
}

// Builds the closing lines. The elapsed time differs from run to run and stands as "#", so the log
// compared with this must have its measured time replaced by the same sign.
std::string end(bool success, uint32_t faults) {
  char count[64];
  // The width of 10 holds the largest 32-bit count, 4294967295; a count of 1 is printed after nine
  // padding spaces. The whole line takes 31 characters, well within the buffer.
  std::snprintf(count, sizeof count, "##### Fault Count:  %10u\n", faults);
  return std::string(success ? "---  Quzar ISO9141 - 5 Baud Init Test SUCCESS  ------------\n"
                             : "---  Quzar ISO9141 - 5 Baud Init Test FAILED  -------------\n") +
         "\n##### Time elapsed: #\n" + count;
}

// The communication check: the block's confirmation, then what came back.
std::string communicationCheck(bool unitAnswers) {
  // With no unit at the address, the block's confirmation is still logged and just the answer line
  // is left out. The leading space is what hex() puts before a byte when its heading is empty.
  std::string out = " 05 F0 1D 00 00\n";
  if (unitAnswers) {
    const Bytes answer = boxsim::kline::withChecksum(cat(Bytes{0x8E, 0xF1, 0x10, 0x5A, 0x9B}, text("SIM-KLN-0001")));
    out += hex("", rxDataInd(answer)) + "\n";
  }
  return out + "ISO9141 - Communication test complete\n";
}

// The first byte counts those that follow: 2 bytes, the 10 characters of the text and the closing
// 0x03 make 13, or 0x0D. kAck is built alike, with 3 bytes after its 0x03.
const Bytes kIdCode = cat(cat(Bytes{0x0D, 0x01, 0xF6}, text("SIM-KLN-ID")), Bytes{0x03});
const Bytes kAck = {0x03, 0x09, 0x03, 0x0F};

// The ID code is logged once, followed by five rounds numbered 0 to 4 with the same bytes in them.
std::string idExchange() {
  std::string out = hex("ID Code:", kIdCode) + "\n";
  for (int i = 0; i < 5; ++i) {
    out += "----- " + std::to_string(i) + " iteration -----\n";
    out += "1. sent request - Tester --> ECU\n"
           "2. Object received - ECU --> Tester\n"
           "2. Object: 05 F0 1D 00 00\n"
           "3. Ackn. sent confirmation - Tester --> ECU\n"
           "4. Object received - ECU --> Tester\n";
    // The acknowledgement shows up twice per round: in step 4 inside the whole 22-byte object, in
    // step 5 as the four bytes taken out of it.
    out += hex("4. Object:", rxDataInd(kAck)) + "\n" + hex("5. Ackn.:", kAck) + "\n";
  }
  return out;
}

const std::string kPlainOk =
    "ISO9141 - 5 Baud Initialisation Confirmation\n"
    "5 Baud Initialisation SUCCESS\n"
    "Key Bytes: 0x08 0x08\n";
// The form logged when a mode is given. It adds the sub key bytes and spells "Initialization" with
// a z where kPlainOk has an s; the logs are compared character by character, so both spellings
// must stay.
const std::string kModeOk =
    "ISO9141 - 5 Baud Tavoli Initialization Confirmation\n"
    "5 Baud Initialization SUCCESS\n"
    "Key Bytes: 0x08 0x08\n"
    "SubKey Bytes: 0x01 0x8A\n";

class FiveBaudTest : public CheckupTest {
 protected:
  // The base set-up has to come first, since it prepares what installQuzar() writes to. The state
  // lines logged by tool() are dropped, so run() returns the test's lines alone.
  void SetUp() override {
    CheckupTest::SetUp();
    installQuzar();
    tool();
    log();
  }
  // Runs the test over USB with these faults; returns its log.
  std::string run(const std::string& ecu, uint32_t mode, const KLineFaults& faults, Outcome expected) {
    // A case may call run() several times, so the box is plugged in once. It must exist before the
    // next line reaches into its firmware.
    if (!usb_) plugUsb();
    // Passes a full set of faults for the run, so one set by an earlier row does not carry over.
    usbFirmware().kLinePart().setFaults(faults);
    EXPECT_EQ(tool().fiveBaudTest(input("USB", ecu, mode)), expected);
    return log();
  }
};

TEST_F(FiveBaudTest, PlainInitialisationRunsTheCommunicationCheck) {
  const uint32_t faults = checkup::faultCount();
  EXPECT_EQ(run("10", 0, {}, Outcome::Success),
            head("10") + kOpen + kInitOk + kPlainOk + communicationCheck(true) + kClose + end(true, faults));
  // The settings the test was given are stored.
  auto key = plat::reg::Key::open(plat::reg::Root::CurrentUser, kSettingsKey);
  EXPECT_EQ(key->getString("ECU Address"), "10");
  EXPECT_EQ(key->getDword("5Baud Mode"), 0u);
}

// Also shows that the 0x prefix is accepted and dropped: the heading prints 10.
TEST_F(FiveBaudTest, WithAModeTheIdExchangeRunsFiveIterations) {
  const uint32_t faults = checkup::faultCount();
  EXPECT_EQ(run("0x10", 1, {}, Outcome::Success),
            head("10") + kOpen + kInitOk + kModeOk + idExchange() + kClose + end(true, faults));
}

// Does without run(), which would plug in the USB box. The expected log equals the one over USB
// because no line of this test names the interface.
TEST_F(FiveBaudTest, OverTheSerialLibrary) {
  startSerial();
  const uint32_t faults = checkup::faultCount();
  EXPECT_EQ(tool().fiveBaudTest(input("COM7", "10", 1)), Outcome::Success);
  EXPECT_EQ(log(), head("10") + kOpen + kInitOk + kModeOk + idExchange() + kClose + end(true, faults));
}

// Varies the five-baud confirmation while the K-line initialisation succeeds. The rows expect an
// unchanged fault count, so a failed test is not by itself a counted fault.
TEST_F(FiveBaudTest, ConfirmationForms) {
  struct Case {
    const char* name;
    const char* ecu;
    uint32_t mode;
    KLineFaults faults;
    bool success;
    std::string middle;  // between the K-line initialisation and the close
  } cases[] = {
      // An 8-byte confirmation is taken as a 7-byte one, a 10-byte one as 9.
      {"8 bytes", "10", 0, {.confirmationLength = 8}, true, kPlainOk + communicationCheck(true)},
      {"10 bytes", "10", 1, {.confirmationLength = 10}, true, kModeOk + idExchange()},
      // An error code in the plain form still runs the communication check.
      {"no unit at the address", "", 0, {}, false,
       "ISO9141 - 5 Baud Initialisation Confirmation\n"
       "5 Baud Initialisation FAILED - ErrorCode: 0x01\n" +
           communicationCheck(false)},
      {"error code with a mode", "10", 1, {.fiveBaudError = 0x22}, false,
       "ISO9141 - 5 Baud Tavoli Initialization Confirmation\n"
       "5 Baud Initialisation FAILED - ErrorCode: 0x22\n"},
      {"6 bytes", "10", 0, {.confirmationLength = 6}, false,
       "ISO9141 - 5 Baud Initialisation Confirmation missing!!!\n"},
      {"ID code with a receive error", "10", 1, {.idCodeReceiveError = true}, false,
       kModeOk + "5 Baud Initialisation FAILED - missing ID Code\n"},
  };
  for (const Case& c : cases) {
    const uint32_t faults = checkup::faultCount();
    // The empty address in the table is read as 0 and printed with two digits, hence "00" in the
    // heading; the simulated unit sits at 0x10 and does not answer there.
    EXPECT_EQ(run(c.ecu, c.mode, c.faults, c.success ? Outcome::Success : Outcome::Failed),
              head(c.ecu[0] ? "10" : "00") + kOpen + kInitOk + c.middle + kClose + end(c.success, faults))
        << c.name;
  }
}

// A failed K-line initialisation does not stop the test. The five-baud part still runs and
// succeeds, yet the outcome stays Failed.
TEST_F(FiveBaudTest, KLineInitialisationFaultsAndTheFaultCounter) {
  struct Case {
    const char* name;
    KLineFaults faults;
    std::string init;  // the K-line initialisation's lines
    uint32_t addsFaults;
  } cases[] = {
      {"error code", {.initError = 5},
       "ISO9141 Initialisation Confirmation\nInitialisation FAILED - ErrorCode: 5\n\n", 0},
      // No confirmation: a silent time-out.
      {"no confirmation", {.initSilent = true}, "\n", 0},
      // Another object is skipped; when the wait ends without the
      // confirmation, it is missing, and that counts as a fault.
      {"wrong object", {.initWrongObject = true}, "ISO9141 Initialisation Confirmation missing!!!\n\n", 1},
      {"wrong object again", {.initWrongObject = true}, "ISO9141 Initialisation Confirmation missing!!!\n\n", 1},
  };
  for (const Case& c : cases) {
    // Read again for each row because earlier rows raise it. From a count of 4, the first
    // wrong-object row ends at 5 and the second at 6.
    const uint32_t faults = checkup::faultCount();
    EXPECT_EQ(run("10", 0, c.faults, Outcome::Failed),
              head("10") + kOpen + c.init + kPlainOk + communicationCheck(true) + kClose +
                  end(false, faults + c.addsFaults))
        << c.name;
    EXPECT_EQ(checkup::faultCount(), faults + c.addsFaults);
  }
  // The counter is the process's: another test does not reset it.
  const uint32_t faults = checkup::faultCount();
  // The outcome is of no interest here; the run just has to leave the counter alone.
  tool().quzarTest(input("USB"));
  EXPECT_EQ(checkup::faultCount(), faults);
}

// Neither form raises the fault count, unlike a wrong object during the K-line initialisation.
// Without a confirmation the communication check is left out too, although an error code in the
// plain form still leads to it.
TEST_F(FiveBaudTest, FiveBaudConfirmationMissing) {
  const uint32_t faults = checkup::faultCount();
  // No confirmation within 5 s: a silent time-out.
  EXPECT_EQ(run("10", 0, {.fiveBaudSilent = true}, Outcome::Failed),
            head("10") + kOpen + kInitOk + kClose + end(false, faults));
  // Only another object: skipped, and the confirmation is missing.
  EXPECT_EQ(run("10", 0, {.fiveBaudWrongObject = true}, Outcome::Failed),
            head("10") + kOpen + kInitOk + "ISO9141 - 5 Baud Initialisation Confirmation missing!!!\n" + kClose +
                end(false, faults));
}

TEST_F(FiveBaudTest, AddressesTheRequestCannotCarryAreRefused) {
  const uint32_t faults = checkup::faultCount();
  // 100 is the first value above FF. The twelve-digit one is wider than 32 bits and must be
  // refused as well, not cut down to something that fits.
  for (const char* ecu : {"100", "0x1ff", "FFFFFFFFFFFF"}) {
    std::string digits;
    // The digits shown in the message are taken from the parser, so this loop checks the refusal
    // and not how the digits are spelled. The log goes straight from it to the summary: no library
    // is loaded.
    checkup::parseEcuAddress(ecu, &digits);
    EXPECT_EQ(run(ecu, 0, {}, Outcome::Failed),
              "------------------------------------------------------------\n"
              "---  Quzar ISO9141 - 5 Baud Init Test  --------------------\n"
              "ECU Address: " + digits + " is larger than FF - test not started!\n\n" + end(false, faults))
        << ecu;
  }
  // The leading hex digits count; none gives 0.
  std::string digits;
  // Leading white space is skipped and reading stops at the first z, which leaves 3F.
  EXPECT_EQ(checkup::parseEcuAddress(" 3Fzz", &digits), 0x3Fu);
  EXPECT_EQ(checkup::parseEcuAddress("", &digits), 0u);
  // The g is no hex digit, so reading ends before the 1 and the result is 0, not 1.
  EXPECT_EQ(checkup::parseEcuAddress("g1", &digits), 0u);
}

}  // namespace
}  // namespace checkuptest
