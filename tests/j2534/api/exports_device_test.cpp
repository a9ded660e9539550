// The device-level exports against the in-process test link: the open
// sequence and its registry settings, programming voltage, versions, the
// device-level IOCTLs and the placeholder channel.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/J2534Fixture.h"

namespace {

// The iterator leaves out "." and "..", but on /proc/self/fd it sees the descriptor it has open
// itself. The result is therefore good for comparing two calls on the same directory, not as an
// exact count.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The search resumes one character after each hit, so overlapping matches count too. The text must
// not be empty, since an empty one matches at every position.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Device = J2534Test;

TEST_F(Device, OpenCloseAndIdReuse) {
  // Three boxes of one device key, told apart by the interface name (a
  // device that is open cannot be opened a second time).
  addDevice();
  // With a new fixture the ids start at 0x10000 and go up in steps of 0x10000, leaving the low 16
  // bits for channel numbers.
  uint32_t a = open("USB1"), b = open("USB2"), c = open("USB3");
  EXPECT_EQ(a, 0x10000u);
  EXPECT_EQ(b, 0x20000u);
  EXPECT_EQ(c, 0x30000u);
  EXPECT_EQ(api_->Close(b), 0);
  // The second close must find the id already released. It also sends no command to the box, which
  // the count of resets below relies on.
  EXPECT_EQ(api_->Close(b), int32_t(ERR_INVALID_DEVICE_ID));
  // The freed id is handed out again while its neighbours 0x10000 and 0x30000 are still in use.
  EXPECT_EQ(open("USB2"), 0x20000u);
  std::string calls = linkCalls();
  // The search text stops before the last digit, so it matches the Init of USB1, USB2 and USB3
  // alike: three first opens plus the reopened USB2.
  EXPECT_EQ(countOf(calls, "Init 0000000"), 4u);
  // At this point there were four opens and one successful close, 4 + 1 = 5. The log was read
  // before the loop below closes the rest, so those resets are not in it.
  EXPECT_EQ(countOf(calls, "Cmd 23"), 5u);  // one reset per open and one per close
  for (uint32_t id : {a, b, c}) EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, BoardMustBeInTheBcList) {
  struct Case {
    const char* bc;  // nullptr: no value
    uint32_t board;
    int32_t result;
  };
  // The third row shows that blanks around a number and an entry that is no number do not hide a
  // later match. The last row shows that a missing list admits no board at all.
  const Case cases[] = {
      {"22,32,41", 41, 0},
      {"22,32,41", 37, ERR_DEVICE_NOT_CONNECTED},
      {" 7 , x,32", 32, 0},
      {nullptr, 22, ERR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    // Every case starts with an empty hive and a new link log. Otherwise settings of the previous
    // case would remain and the count of "Cmd 03" would add up over the cases.
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
    std::filesystem::remove(linkLog());
    auto parameter = addDevice();
    if (c.bc != nullptr) {
      parameter.setString("BC", c.bc);
    } else {
      parameter.removeValue("BC");
    }
    parameter.setDword("Fake Board", c.board);
    uint32_t id = 0;
    EXPECT_EQ(api_->Open(nullptr, &id), c.result) << (c.bc ? c.bc : "no BC") << " board " << c.board;
    // A board that answered is judged at once, without retries.
    EXPECT_EQ(countOf(linkCalls(), "Cmd 03"), 1u);
    if (c.result == 0) {
      EXPECT_EQ(api_->Close(id), 0);
    }
  }
  // Looked up after the loop, although board 37 was the second case: the trace keeps the lines of
  // earlier opens, and a refused board leaves its number there.
  EXPECT_NE(flushedTrace().find("Board : 37, rev : 1"), std::string::npos);
}

TEST_F(Device, SilentBoxIsAskedThreeTimes) {
  // "Fake Mute" takes the hexadecimal number of the command that the fake box leaves unanswered,
  // here the 03 counted below.
  addDevice().setString("Fake Mute", "03");
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(countOf(linkCalls(), "Cmd 03"), 3u);
  // Three requests go with three retry lines, so the last attempt is traced as a retry as well,
  // although no request follows it.
  EXPECT_EQ(countOf(flushedTrace(), "GetDeviceObject retry"), 3u);
}

TEST_F(Device, SerialBlockSizeIsAgreedWithBoxAndLink) {
  struct Case {
    int64_t setting;  // -1: no value
    const char* sent;  // the 0x21 command, or nullptr when none is needed
    const char* linkCall;
  };
  // The size travels as one hexadecimal byte: 100 is sent as 64, and 256 does not fit and is sent
  // as 00. The link gets the full decimal number.
  const Case cases[] = {
      {-1, nullptr, nullptr},  // 64 by default, which the box already has
      {300, nullptr, nullptr},  // out of range: 64
      {9, nullptr, nullptr},
      {256, "Cmd 21 00", "SetSerialBlocksize 256"},
      {100, "Cmd 21 64", "SetSerialBlocksize 100"},
  };
  for (const Case& c : cases) {
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
    std::filesystem::remove(linkLog());
    auto parameter = addDevice();
    if (c.setting >= 0) parameter.setDword("SerialBlockSize", static_cast<uint32_t>(c.setting));
    uint32_t id = open();
    std::string calls = linkCalls();
    // Command 22 is expected in every case, even when the setting is absent or refused and no 21
    // follows.
    EXPECT_NE(calls.find("Cmd 22"), std::string::npos);
    // Box and link have to change together, so either both calls appear in the log or neither
    // does.
    if (c.sent != nullptr) {
      EXPECT_NE(calls.find(c.sent), std::string::npos) << c.setting;
      EXPECT_NE(calls.find(c.linkCall), std::string::npos) << c.setting;
    } else {
      EXPECT_EQ(calls.find("Cmd 21"), std::string::npos) << c.setting;
      EXPECT_EQ(calls.find("SetSerialBlocksize"), std::string::npos) << c.setting;
    }
    EXPECT_EQ(api_->Close(id), 0);
  }
}

TEST_F(Device, SilentBlockSizeAnswerMeansNotConnected) {
  // A box that stays silent on command 22 fails the whole open; the library does not carry on with
  // the default block size.
  addDevice().setString("Fake Mute", "22");
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
}

TEST_F(Device, ShimKeyIsFoundWhenNoKeyNamesTheLibrary) {
  addDevice("Other", "/opt/other/otherpassthru.so");
  uint32_t id = 0;
  // With only an unrelated library registered the result is ERR_FAILED, not
  // ERR_DEVICE_NOT_CONNECTED as for a box that does not answer.
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_FAILED));
  // The key is added beside "Other", which stays in the hive, so the search has to pass over that
  // one. The upper-case extension and the Windows path must not prevent the match.
  addDevice("Shimmed", "C:\\Program Files\\X\\ptshim.SO");
  EXPECT_EQ(open(), 0x10000u);
  EXPECT_NE(flushedTrace().find("RetrieveRegPath -> Device -> ERROR_SUCCESS --> Shimmed"),
            std::string::npos);
}

TEST_F(Device, NameSelectsInterfaceAndDeviceName) {
  struct Case {
    const char* interface;
    const char* name;
    bool usbLibrary;  // "Data Link Layer USB" present
    const char* initCall;
    const char* kind;  // GET_HARDWARE_INFO item 4; "" when nothing is written
  };
  // A name with a kind in it wins over the Interface value: "usb42" under RS232 still opens USB,
  // with the number padded to eight digits. "COM3" passes on just the 3, and "com" without a
  // number passes NULL. An empty name behaves like a null one.
  const Case cases[] = {
      {"RS232", "usb42", true, "Init 00000042", "USB"},
      {"USB", "USB1234", true, "Init 00001234", "USB"},
      {"USB", "COM3", false, "Init 3", "RS232"},
      {"USB", "com", false, "Init NULL", "RS232"},
      {nullptr, nullptr, false, "Init NULL", "RS232"},
      {"USB", "DEFAULT", false, "Init NULL", "DEFAULT"},
      {"USB", "eth10.0.0.7", false, "Init ETH10.0.0.7", ""},
      {"Automatic", nullptr, true, "Init NULL", "USB"},
      {"USB", "", true, "Init NULL", "USB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interface ? c.interface : "no interface") + " / " +
                 (c.name ? c.name : "NULL"));
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
    std::filesystem::remove(linkLog());
    auto parameter = addDevice();
    if (c.interface != nullptr) {
      parameter.setString("Interface", c.interface);
    } else {
      parameter.removeValue("Interface");
    }
    // Only the USB entry is taken away here. Both serial entries below are set in every case, so a
    // row that ends in RS232 has a library to load.
    if (!c.usbLibrary) parameter.removeValue("Data Link Layer USB");
    parameter.setString("Data Link Layer RS232", testenv::libraryPath("fakelink_serial.so"));
    parameter.setString("Data Link Layer", testenv::libraryPath("fakelink_serial.so"));
    uint32_t id = open(c.name);
    EXPECT_NE(linkCalls().find(c.initCall), std::string::npos) << linkCalls();
    char kind[80] = "";
    uint32_t item = 4;
    EXPECT_EQ(api_->Ioctl(id, GET_HARDWARE_INFO, &item, kind), 0);
    EXPECT_STREQ(kind, c.kind);
    EXPECT_EQ(api_->Close(id), 0);
  }
}

TEST_F(Device, AutomaticFallsBackToTheSerialLibrary) {
  auto parameter = addDevice();
  parameter.setString("Interface", "AUTOMATIC");
  parameter.setDword("Fake FindDevice", 55);
  parameter.setString("Data Link Layer RS232", testenv::libraryPath("fakelink_serial.so"));
  uint32_t id = open();
  std::string calls = linkCalls();
  // The USB library is asked for a device first; the serial library is used only after that
  // answer.
  EXPECT_NE(calls.find("FindDevice \n"), std::string::npos) << calls;
  // Neither USB nor ETH: GET_HARDWARE_INFO item 4 names no kind.
  char kind[80] = "untouched";
  uint32_t item = 4;
  EXPECT_EQ(api_->Ioctl(id, GET_HARDWARE_INFO, &item, kind), 0);
  // The call above returned 0, so success alone does not tell a caller that the buffer was
  // written.
  EXPECT_STREQ(kind, "untouched");
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, AutomaticProbesWithInitWhenFindDeviceIsMissing) {
  auto parameter = addDevice();
  parameter.setString("Interface", "AUTOMATIC");
  // The USB entry names the serial fake on purpose, as the library without FindDevice. The RS232
  // entry names a file that does not exist, so an open that succeeds must have used the USB entry.
  parameter.setString("Data Link Layer USB", testenv::libraryPath("fakelink_serial.so"));
  parameter.setString("Data Link Layer RS232", "/nonexistent/linkserial.so");
  uint32_t id = open();
  // The probe's connection is released before the real one starts.
  std::string calls = linkCalls();
  // Searching for both lines as one string also checks that nothing was logged between the probe's
  // Init and its Deinit.
  EXPECT_NE(calls.find("Init NULL mode 0\nDeinit 1\n"), std::string::npos) << calls;
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, ProgrammingVoltageRules) {
  addDevice();
  uint32_t id = open();
  auto& a = *api_;
  EXPECT_EQ(a.SetProgrammingVoltage(id, 12, 12345), 0);
  // Pin and voltage are sent as 32-bit little-endian values: 0C000000 is pin 12, and 0C300000 is
  // 0x300C = 12300, the requested 12345 cut to steps of 100 mV.
  EXPECT_NE(linkCalls().find("Cmd 1B 0C0000000C300000"), std::string::npos);  // 12300 mV
  EXPECT_EQ(a.SetProgrammingVoltage(id, 13, 8000), int32_t(ERR_PIN_INVALID));
  EXPECT_NE(flushedTrace().find("ERR_PIN_INVALID Pin 13, Pin 12 is in use"), std::string::npos);
  EXPECT_EQ(a.SetProgrammingVoltage(id, 12, 13000), 0);  // the same pin may change
  // Switching pin 12 off releases it, which is what lets pin 13 take a voltage on the next line.
  EXPECT_EQ(a.SetProgrammingVoltage(id, 12, VOLTAGE_OFF), 0);
  EXPECT_EQ(a.SetProgrammingVoltage(id, 13, 8000), 0);
  uint32_t mv = 0;
  EXPECT_EQ(a.Ioctl(id, READ_PROG_VOLTAGE, nullptr, &mv), 0);
  EXPECT_EQ(mv, 8000u);

  struct Case {
    uint32_t pin, voltage;
    int32_t result;
  };
  // Pin 13 still carries 8000 mV during these calls. The ERR_NOT_SUPPORTED rows show that an
  // unsuitable voltage is reported before the pin in use: 4999 and 20001 lie just outside the
  // range, and pin 15 takes no voltage, only ground.
  const Case refusals[] = {
      {12, SHORT_TO_GROUND, ERR_NOT_SUPPORTED}, {0, 4999, ERR_NOT_SUPPORTED},
      {6, 20001, ERR_NOT_SUPPORTED},           {15, 12000, ERR_NOT_SUPPORTED},
      {5, 12000, ERR_PIN_INVALID},             {16, VOLTAGE_OFF, ERR_PIN_INVALID},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(a.SetProgrammingVoltage(id, c.pin, c.voltage), c.result) << c.pin << " " << c.voltage;
  }
  // Grounding pin 15 works although pin 13 still has its voltage, so the rule of one pin at a time
  // does not extend to it.
  EXPECT_EQ(a.SetProgrammingVoltage(id, 15, SHORT_TO_GROUND), 0);
  EXPECT_EQ(a.SetProgrammingVoltage(id, 15, VOLTAGE_OFF), 0);
  EXPECT_EQ(a.SetProgrammingVoltage(id + 0x10000, 12, 12000), int32_t(ERR_INVALID_DEVICE_ID));
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(Device, BoxRefusingTheVoltageIsAFailure) {
  addDevice().setDword("Fake Refuse Voltage", 1);
  uint32_t id = open();
  EXPECT_EQ(api_->SetProgrammingVoltage(id, 12, 12000), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "SetProgrammingVoltage : HW could not set voltage");
  // The pin was not recorded as carrying a voltage.
  api_->Close(id);
}

TEST_F(Device, ReadVersion) {
  addDevice();
  uint32_t id = open();
  char fw[80], dll[80], apiVersion[80];
  EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), 0);
  EXPECT_STREQ(fw, "2.10");
  EXPECT_STREQ(dll, "2.9.0.0");
  EXPECT_STREQ(apiVersion, "04.04");
  const std::pair<std::function<int32_t()>, const char*> nulls[] = {
      {[&] { return api_->ReadVersion(id, nullptr, dll, apiVersion); }, "pFirmwareVersion"},
      {[&] { return api_->ReadVersion(id, fw, nullptr, apiVersion); }, "pDllVersion"},
      {[&] { return api_->ReadVersion(id, fw, dll, nullptr); }, "pApiVersion"},
  };
  // The whole trace is searched each time, but the three parameter names differ, so a line from an
  // earlier call cannot satisfy a later check.
  for (const auto& [call, name] : nulls) {
    EXPECT_EQ(call(), int32_t(ERR_NULL_PARAMETER)) << name;
    EXPECT_NE(flushedTrace().find(std::string("ERR_NULL_PARAMETER ") + name), std::string::npos);
  }
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, ReadVersionFallsBackToTheFirmwareFile) {
  auto parameter = addDevice();
  parameter.setString("Fake Mute", "06");
  uint32_t id = open();
  char fw[80] = "", dll[80], apiVersion[80];
  EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), int32_t(ERR_FAILED));
  EXPECT_EQ(api_->lastError(), "Retrieve firmware version from device failed.");
  // Set while the device is open: the next ReadVersion finds it without a new open, and its
  // success also clears the error text of the failed call.
  parameter.setString("Fake File Version", "3.01");
  EXPECT_EQ(api_->ReadVersion(id, fw, dll, apiVersion), 0);
  EXPECT_STREQ(fw, "3.01");
  EXPECT_EQ(api_->lastError(), "");
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, DeviceLevelIoctls) {
  auto parameter = addDevice();
  // The offset is signed but stored as a DWORD, so -500 is written in its wrapped form and must be
  // read back as negative: 12600 - 500 = 12100.
  parameter.setDword("VBATT Offset", uint32_t(-500));
  parameter.setDword("Fake VBATT", 12600);
  uint32_t id = open();
  auto& a = *api_;
  uint32_t mv = 0;
  EXPECT_EQ(a.Ioctl(id, READ_VBATT, nullptr, &mv), 0);
  EXPECT_EQ(mv, 12100u);
  // Reached through any channel number of the device.
  EXPECT_EQ(a.Ioctl(id | 7, READ_VBATT_PIN_1, nullptr, &mv), 0);
  EXPECT_EQ(mv, 11000u);

  std::vector<uint8_t> out(4128);
  uint32_t test = 3;
  EXPECT_EQ(a.Ioctl(id, SELFTEST, &test, out.data()), 0);
  EXPECT_EQ(out[0], 3);
  // The test number is the first byte and the pattern counts up from it, wrapping at 256: 3 + 4127
  // = 4130, which leaves 34 in the last of the 4128 bytes.
  EXPECT_EQ(out[4127], static_cast<uint8_t>(3 + 4127));

  char text[80];
  EXPECT_EQ(a.Ioctl(id, GET_TRACE_INFO, nullptr, text), 0);
  // The first byte is a flag, and the text starts after it.
  EXPECT_EQ(text[0], 1);
  EXPECT_STREQ(text + 1, "trace on");

  struct Item {
    uint32_t item;
    const char* text;
  };
  // Item 9 is unknown, yet the call succeeds and puts the refusal into the text.
  for (Item i : {Item{0, "00004711"}, Item{1, "Relay KV"}, Item{2, "Dravik"}, Item{3, "2319"},
                 Item{4, "USB"}, Item{9, "invalid request"}}) {
    EXPECT_EQ(a.Ioctl(id, GET_HARDWARE_INFO, &i.item, text), 0) << i.item;
    EXPECT_STREQ(text, i.text);
  }
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(Device, HardwareInfoRefusesEmptyEntries) {
  auto parameter = addDevice();
  parameter.setDword("Fake Serial", 0);
  parameter.setString("Fake Name1", "");
  parameter.setString("Fake Name2", "");
  parameter.setDword("Fake Date", 0);
  uint32_t id = open();
  const std::pair<uint32_t, const char*> cases[] = {{0, "Invalid Serialnumber"},
                                                    {1, "Invalid HardwareName Entry"},
                                                    {2, "Invalid Manufaturer Entry"},
                                                    {3, "Invalid Production Date"}};
  // The open accepted these empty values; each is refused only when its item is asked for. That
  // differs from an unknown item, which returns 0 with a text.
  for (const auto& [item, error] : cases) {
    char text[80];
    uint32_t i = item;
    EXPECT_EQ(api_->Ioctl(id, GET_HARDWARE_INFO, &i, text), int32_t(ERR_FAILED));
    EXPECT_EQ(api_->lastError(), error);
  }
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, IoctlChecks) {
  addDevice();
  uint32_t id = open();
  auto& a = *api_;
  uint32_t value = 0;
  char text[80];
  EXPECT_EQ(a.Ioctl(id, READ_VBATT, nullptr, nullptr), int32_t(ERR_NULL_PARAMETER));
  EXPECT_EQ(a.Ioctl(id, SELFTEST, nullptr, text), int32_t(ERR_NULL_PARAMETER));
  EXPECT_EQ(a.Ioctl(id, GET_HARDWARE_INFO, &value, nullptr), int32_t(ERR_NULL_PARAMETER));
  for (uint32_t ioctl : {0x06u, 0x10005u, 0x0Fu, 0x12345u}) {
    EXPECT_EQ(a.Ioctl(id, ioctl, &value, &value), int32_t(ERR_INVALID_IOCTL_ID)) << ioctl;
  }
  // Channel IOCTLs need a channel.
  EXPECT_EQ(a.Ioctl(id | 1, GET_CONFIG, nullptr, nullptr), int32_t(ERR_INVALID_CHANNEL_ID));
  // An Ioctl on a device that is not open reports the channel id as invalid, whereas
  // SetProgrammingVoltage reports the device id.
  EXPECT_EQ(a.Ioctl(id + 0x10000, READ_VBATT, nullptr, &value), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(Device, ChannelExportsLookUpTheChannelBeforeTheirNullChecks) {
  addDevice();
  uint32_t id = open();
  auto& a = *api_;
  // Both pointers are null here, so ERR_NULL_PARAMETER would mean that the checks had changed
  // places. On the next line the bare device id is no channel either.
  EXPECT_EQ(a.ReadMsgs(id | 1, nullptr, nullptr, 0), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(a.ReadMsgs(id | 0, nullptr, nullptr, 0), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(a.StopMsgFilter(0x90001, 0), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_NE(flushedTrace().find("error: 2: invalid channel ID passed"), std::string::npos);
  EXPECT_NE(trace().find("error: 2: ERR_INVALID_CHANNEL_ID"), std::string::npos);
  uint32_t channel = 0;
  EXPECT_EQ(a.Connect(id, ISO15765, 0x40, 500000, &channel), int32_t(ERR_INVALID_FLAGS));
  EXPECT_EQ(a.Connect(id, CAN, 0, 500000, nullptr), int32_t(ERR_NULL_PARAMETER));
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(Device, PlaceholderChannelAnswers) {
  // This value must be set for the J1850 connects below to be answered by the placeholder.
  addDevice().setDword("J1699 Exception", 1);
  uint32_t id = open();
  auto& a = *api_;
  uint32_t channel = 0;
  EXPECT_EQ(a.Connect(id, J1850VPW, 0, 10400, &channel), 0);
  // The placeholder's number is the device id with bit 0x8000 set, 0x18000 here. It is formed the
  // same way for 0x70000, which no open returned.
  EXPECT_EQ(channel, id | 0x8000);
  EXPECT_EQ(a.Connect(0x70000, J1850PWM, 0, 41600, &channel), 0);  // DeviceID not checked
  EXPECT_EQ(channel, 0x78000u);
  EXPECT_EQ(a.Connect(id, J1850PWM, 0, 41600, nullptr), int32_t(ERR_NULL_PARAMETER));

  uint32_t n = 5;
  // The assignment in the argument moves back from 0x78000 to the placeholder of the open device;
  // the calls below depend on it. The count must come back as 0.
  EXPECT_EQ(a.ReadMsgs(channel = id | 0x8000, nullptr, &n, 0), int32_t(ERR_BUFFER_EMPTY));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(a.WriteMsgs(channel, nullptr, nullptr, 0), 0);
  EXPECT_EQ(a.Disconnect(channel), 0);
  // The placeholder keeps answering after its Disconnect.
  EXPECT_EQ(a.StartMsgFilter(channel, PASS_FILTER, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(a.StopPeriodicMsg(channel, 0), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(a.Ioctl(channel, SET_CONFIG, nullptr, nullptr), 0);
  // The error text is set although the call returned 0, so a text alone does not mean failure.
  EXPECT_EQ(a.lastError(), "SET_CONFIG");
  EXPECT_EQ(a.Ioctl(channel, GET_CONFIG, nullptr, nullptr), int32_t(ERR_INVALID_CHANNEL_ID));
  uint32_t mv = 0;
  // Battery voltage is a device matter, so it is still served through the placeholder's number.
  EXPECT_EQ(a.Ioctl(channel, READ_VBATT, nullptr, &mv), 0);
  EXPECT_EQ(a.Close(id), 0);
}

TEST_F(Device, TraceOfOpenInSymbolicMode) {
  auto trace = machineKey("Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver");
  // The trace settings have to be in the hive before the open, whose header prints them; the 4 set
  // here returns as the number of data bytes.
  trace.setDword("Dbg Level", 0xC0000010);
  trace.setDword("Dbg Data Num", 4);
  addDevice();
  uint32_t id = open();
  uint32_t mv = 0;
  api_->Ioctl(id, READ_VBATT, nullptr, &mv);
  std::string text = flushedTrace();
  // Each line is looked up on its own, so their order in the trace is not checked.
  for (const char* line :
       {"DLL Version: 02.08", "** Interpretation:             SYMBOLS       **",
        "** PassThruIoctl:              ENABLED       **",
        "** Number of Data Bytes:       4             **", "-->FirmwareVersion : 2.10",
        "PassThruOpen : return = STATUS_NOERROR, *pDeviceID = 0x00010000",
        "PassThruIoctl : ChannelID = 0x00010000 (DEVICE_ID)", "PassThruIoctl : IoctlID   = READ_VBATT",
        "PassThruIoctl : return = STATUS_NOERROR"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(api_->Close(id), 0);
}

TEST_F(Device, OpenCloseLoopLeaksNothing) {
  addDevice().removeValue("Fake Log");
  // One open and close before the baseline, so that whatever is set up once and kept for the
  // process is not taken for a leak.
  uint32_t warmup = open();
  ASSERT_EQ(api_->Close(warmup), 0);
  size_t fds = countEntries("/proc/self/fd");
  size_t threads = countEntries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(api_->Open(nullptr, &id), 0) << "round " << i;
    // A slot that was not given back would show here as a higher id in the next round.
    ASSERT_EQ(id, 0x10000u);
    ASSERT_EQ(api_->Close(id), 0);
  }
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  // An equal count requires that Close has waited for its threads to end; one still finishing
  // would be counted.
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

}  // namespace
