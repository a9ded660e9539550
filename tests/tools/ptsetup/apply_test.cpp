// The pages' models and Apply: what each page shows of a slot, and exactly
// which values Apply writes to the hive (and to ~/.passthru).
#include <gtest/gtest.h>

#include <filesystem>

#include "Apply.h"
#include "NetworkPage.h"
#include "PassthruFile.h"
#include "PtsetupEnv.h"
#include "SerialPage.h"
#include "tools/PassthruJson.h"

namespace {

using namespace ptsetup;
using ptsetup_test::Key;
using ptsetup_test::Root;

// Checks the pages' conversion functions on plain values, and Apply against keys in a test
// registry. In the Apply tests makerDevice writes a key, slotOf reads it back through loadDevices,
// applySerialEdit or applyNetworkEdit puts the user's choices into that slot, and applyDevice
// stores one page's values and the discovery file. The results are read from the hive through the
// Key objects, not from the slot. Comparing the sorted list of value names as well catches a value
// that was written but should not exist.
std::vector<std::string> valueNames(const Key& key) {
  auto names = key.valueNames();
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a copy, a snapshot of the registry at this moment, so the keys must be complete before
// the call. ADD_FAILURE doesn't end the test: for an unknown name the caller goes on with an empty
// slot and the test is reported as failed.
DeviceSlot slotOf(const std::string& name) {
  for (const auto& s : loadDevices()) {
    if (s.keyName == name) return s;
  }
  ADD_FAILURE() << "no slot " << name;
  return {};
}

TEST(SerialPage, ShowsTheSlotsValues) {
  // The expected port index is a position in this list, not a COM number: COM12 is index 2.
  const std::vector<ComPortEntry> ports = {{"COM1", 1}, {"COM3", 3}, {"COM12", 12}};
  struct Case {
    // An empty optional is a value that the registry doesn't have.
    std::optional<uint32_t> com, baud, block;
    int port, baudIndex;
    SerialMode mode;
  };
  // First row traced: ComPort 12 is the third entry, so index 2; 57600 is baud index 0; block size
  // 10 is Safe. Block size 230 is Bluetooth, while 128 belongs to no mode and gives None.
  const Case cases[] = {
      {12u, 57600u, 10u, 2, 0, SerialMode::Safe},
      {std::nullopt, std::nullopt, std::nullopt, 0, 1, SerialMode::Normal},  // missing: 115200, block 64
      {7u, 0xFFFFFFFFu, 128u, 0, 1, SerialMode::None},                       // port not listed: the first
      {3u, 115200u, 230u, 1, 1, SerialMode::Bluetooth},
  };
  for (const Case& c : cases) {
    DeviceSlot slot;
    slot.comPort = c.com;
    slot.baudrate = c.baud;
    slot.serialBlockSize = c.block;
    const SerialView v = serialView(slot, ports);
    EXPECT_EQ(v.portIndex, c.port);
    EXPECT_EQ(v.baudIndex, c.baudIndex);
    EXPECT_EQ(v.mode, c.mode);
  }
  // The shorter number gets a leading blank so that both texts have the same width.
  EXPECT_EQ(baudText(57600), " 57600 Baud");
  EXPECT_EQ(baudText(115200), "115200 Baud");
}

TEST(SerialPage, PortNumbersAndOrder) {
  EXPECT_EQ(comNumber("COM12"), 12u);
  // The number is found after "COM" even when other text stands before it; "COM" with no digits
  // has no number.
  EXPECT_EQ(comNumber("USB-COM3"), 3u);
  EXPECT_EQ(comNumber("COM"), std::nullopt);
  EXPECT_EQ(comNumber("ttyS0"), std::nullopt);
  // Order goes by number, since by text COM10 would come before COM2. COM2 and COM2b share the
  // number 2 and keep both entries.
  const auto ordered = orderPorts({{"COM10", 10}, {"COM2", 2}, {"COM1", 1}, {"COM2b", 2}});
  std::vector<std::string> texts;
  for (const auto& p : ordered) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"COM1", "COM2", "COM2b", "COM10"}));
}

// A suite without the HOME handling of PtsetupTest, as listing ports writes no discovery file.
class ComPortsFolder : public testenv::EnvTest {};

TEST_F(ComPortsFolder, ListsTheSerialLayersPortsByNumber) {
  const std::string folder = dir_.file("comports");
  std::filesystem::create_directory(folder);
  // Links named like ports are enough to be listed. They are created in the order 10, 2, 1, so
  // creation order can't pass for sorting.
  for (const char* name : {"COM10", "COM2", "COM1"}) std::filesystem::create_symlink("/dev/null", folder + "/" + name);
  ::setenv("QUARVO_COMPORTS_DIR", folder.c_str(), 1);
  std::vector<std::string> ours;
  for (const auto& p : comPorts()) {
    // Skips other ports that the listing may contain, while the relative order of these three is
    // kept.
    if (p.text == "COM1" || p.text == "COM2" || p.text == "COM10") ours.push_back(p.text + "=" + std::to_string(p.number));
  }
  ::unsetenv("QUARVO_COMPORTS_DIR");
  EXPECT_EQ(ours, (std::vector<std::string>{"COM1=1", "COM2=2", "COM10=10"}));
}

TEST(NetworkPage, PortFieldsAreRangeChecked) {
  // 0 is a valid entry and differs from the empty result for refused text. 65535 is the last
  // accepted number, surrounding blanks are ignored, and trailing letters or a number too large
  // for 32 bits are refused.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"0", 0u}, {"65535", 65535u}, {" 6000 ", 6000u}, {"65536", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"60a", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parsePort(text), value) << text;
}

// PtsetupTest moves HOME into the test's folder, so the discovery files that applyDevice writes
// stay out of the real home.
class Apply : public ptsetup_test::PtsetupTest {};

TEST_F(Apply, SerialWritesOnlyTheChangedDeviceAndOnlyKnownValues) {
  auto relay = makerDevice("Dravik QUARVO - Relay+ KV");
  relay.setDword("ComPort", 3);
  relay.setDword("Baudrate", 57600);
  relay.setDword("SerialBlockSize", 128);
  relay.setString("Interface", "RS232");
  // The control device: its missing values would show up as new names if Apply rewrote more than
  // the chosen slot.
  auto other = makerDevice("Dravik QUARVO - Relay KV");  // no ComPort, no Baudrate
  other.setString("Interface", "RS232");
  other.setDword("SerialBlockSize", 64);

  DeviceSlot slot = slotOf("Dravik QUARVO - Relay+ KV");
  applySerialEdit(slot, SerialEdit{12u, 115200, SerialMode::None});  // no mode chosen: 128 stays
  // The page argument selects which group of values is stored; the Parameter key was opened
  // earlier and sees the new values on the next read.
  const ApplyResult r = applyDevice(slot, PageValues::Serial, passthruFolder());
  ASSERT_TRUE(r.written) << r.error;
  EXPECT_EQ(relay.getDword("ComPort"), 12u);
  EXPECT_EQ(relay.getDword("Baudrate"), 115200u);
  EXPECT_EQ(relay.getDword("SerialBlockSize"), 128u);
  EXPECT_EQ(valueNames(relay), (std::vector<std::string>{"Baudrate", "ComPort", "Interface", "SerialBlockSize"}));
  // The other device is not rewritten: no ComPort 0xFFFFFFFF appears.
  EXPECT_EQ(valueNames(other), (std::vector<std::string>{"Interface", "SerialBlockSize"}));

  // Uses the same slot again, so it already carries port 12 from the first edit. An empty port
  // leaves that alone, while the mode is now a real choice and turns 128 into 10.
  applySerialEdit(slot, SerialEdit{std::nullopt, 57600, SerialMode::Safe});  // no port listed: 12 stays
  ASSERT_TRUE(applyDevice(slot, PageValues::Serial, passthruFolder()).written);
  EXPECT_EQ(relay.getDword("ComPort"), 12u);
  EXPECT_EQ(relay.getDword("Baudrate"), 57600u);
  EXPECT_EQ(relay.getDword("SerialBlockSize"), 10u);
}

TEST_F(Apply, NetworkValuesAreWrittenWhateverTheInterfaceSays) {
  auto scout = makerDevice("Dravik QUARVO - Scout KV");  // no Interface = ETH
  scout.setDword("ComPort", 4);
  DeviceSlot slot = slotOf("Dravik QUARVO - Scout KV");
  // The search type is stored as a number: BySerialNumber becomes 1 in "IP Type".
  applyNetworkEdit(slot, NetworkEdit{IpType::BySerialNumber, "192.168.0.5", 6000, 6001, "12345678", "Scout"});
  const ApplyResult r = applyDevice(slot, PageValues::Network, passthruFolder());
  ASSERT_TRUE(r.written) << r.error;
  EXPECT_EQ(scout.getDword("IP Type"), 1u);
  EXPECT_EQ(scout.getString("IP Address"), "192.168.0.5");
  EXPECT_EQ(scout.getDword("IP Port"), 6000u);
  EXPECT_EQ(scout.getDword("Tk Port"), 6001u);
  EXPECT_EQ(scout.getString("Serialnumber"), "12345678");
  EXPECT_EQ(scout.getString("Devicename"), "Scout");
  EXPECT_EQ(scout.value("IP Address")->data.size(), 11u) << "stored without a terminating zero";
  // The network page writes no serial values.
  EXPECT_EQ(valueNames(scout), (std::vector<std::string>{"ComPort", "Devicename", "IP Address", "IP Port",
                                                         "IP Type", "Serialnumber", "Tk Port"}));
  // The port set at the start is unchanged after a network Apply.
  EXPECT_EQ(scout.getDword("ComPort"), 4u);
}

TEST_F(Apply, ADeviceWithoutParameterKeyIsNeverWritten) {
  // The vendor makes the key show up as a device, but no Parameter subkey is created.
  Key::create(Root::LocalMachine, std::string(kDevicesKey) + "\\Bare").setString("Vendor", kVendor);
  DeviceSlot slot = slotOf("Bare");
  ASSERT_FALSE(slot.hasParameterKey);
  // The edit changes the slot in memory; the refusal comes from applyDevice.
  applySerialEdit(slot, SerialEdit{5u, 115200, SerialMode::Normal});
  const ApplyResult r = applyDevice(slot, PageValues::Serial, passthruFolder());
  EXPECT_FALSE(r.written);
  EXPECT_NE(r.error.find("no Parameter key"), std::string::npos) << r.error;
  // A refused Apply must leave no trace: neither the missing key nor the discovery folder is
  // created.
  EXPECT_FALSE(Key::open(Root::LocalMachine, std::string(kDevicesKey) + "\\Bare\\Parameter"));
  EXPECT_FALSE(std::filesystem::exists(passthruFolder()));
}

TEST_F(Apply, WritesTheDevicesDiscoveryFile) {
  const std::string library = testenv::libraryPath("passthru32.so");
  makerDevice("Dravik QUARVO - Scout KV", library);
  // This is the device key itself, and makerDevice then fills the same key. The protocol values
  // below belong here, not under Parameter, which is the key makerDevice returns.
  auto relayKey = Key::create(Root::LocalMachine, std::string(kDevicesKey) + "\\Dravik QUARVO - Relay+ KV");
  makerDevice("Dravik QUARVO - Relay+ KV", "/nowhere/passthru32.so");  // falls back to the installed library
  relayKey.setDword("CAN", 1);
  relayKey.setDword("ISO15765", 1);
  relayKey.setDword("J1850PWM", 0);

  DeviceSlot scout = slotOf("Dravik QUARVO - Scout KV");
  // No edit was made, yet Apply succeeds and still writes the discovery file.
  const ApplyResult r = applyDevice(scout, PageValues::Network, passthruFolder());
  ASSERT_TRUE(r.written) << r.error;
  // The file name is the device name in lower case with hyphens; the " - " in the middle becomes a
  // single hyphen.
  ASSERT_EQ(r.passthruFile, passthruFolder() + "/dravik-quarvo-scout-kv.json") << r.passthruError;
  std::string error;
  auto entry = tools::passthru::readDevice(r.passthruFile, &error);
  ASSERT_TRUE(entry) << error;
  EXPECT_EQ(entry->name, "Dravik QUARVO - Scout KV");
  EXPECT_EQ(entry->vendor, kVendor);
  EXPECT_EQ(entry->functionLib, library);
  EXPECT_EQ(entry->protocols.size(), tools::passthru::kProtocolKeys.size()) << "no protocol values: all";

  // Builds the entry without going through Apply, so no file is needed to look at it.
  auto relay = passthruEntry("Dravik QUARVO - Relay+ KV", &error);
  ASSERT_TRUE(relay) << error;
  // Once protocol values exist they decide the list: CAN and ISO15765 are 1 and appear, J1850PWM
  // is 0 and doesn't.
  EXPECT_EQ(relay->protocols, (std::vector<std::string>{"CAN", "ISO15765"}));
  // The program's own ../lib/passthru32.so (bin/ and lib/ of the build tree).
  EXPECT_EQ(relay->functionLib, std::filesystem::path(library).lexically_normal().string());
}

}  // namespace
