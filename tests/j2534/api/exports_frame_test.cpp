// The export frame before any device exists and around a failed open: the
// not-ready rule, the device lookups, NULL checks and the last-error text.
#include <gtest/gtest.h>

#include <functional>

#include "support/J2534Fixture.h"

namespace {

using Frame = J2534Test;

// The table holds the exports that must answer ERR_FAILED while the library has created no device.
// Neither 0x10000 nor 0x10001 was handed out, so the code shows which check ran first: a lookup
// would answer ERR_INVALID_DEVICE_ID or ERR_INVALID_CHANNEL_ID instead. Keep any Open out of this
// test, because even a failed one ends the not-ready state.
TEST_F(Frame, EveryCheckedExportFailsUntilADeviceWasCreated) {
  auto& a = *api_;
  PASSTHRU_MSG msg{};
  uint32_t n = 1, id = 0, value = 0;
  char text[80];
  // The lambdas capture by reference and run only in the loop below, so the locals above must
  // outlive the table. The NULL entries prove that readiness is checked before the arguments.
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"Disconnect", [&] { return a.Disconnect(0x10001); }},
      {"ReadMsgs", [&] { return a.ReadMsgs(0x10001, &msg, &n, 0); }},
      {"ReadMsgs NULL", [&] { return a.ReadMsgs(0x10001, nullptr, nullptr, 0); }},
      {"WriteMsgs", [&] { return a.WriteMsgs(0x10001, &msg, &n, 0); }},
      {"StartPeriodicMsg", [&] { return a.StartPeriodicMsg(0x10001, &msg, &id, 100); }},
      {"StopPeriodicMsg", [&] { return a.StopPeriodicMsg(0x10001, 0); }},
      {"StartMsgFilter", [&] { return a.StartMsgFilter(0x10001, PASS_FILTER, &msg, &msg, nullptr, &id); }},
      {"StopMsgFilter", [&] { return a.StopMsgFilter(0x10001, 0); }},
      {"SetProgrammingVoltage", [&] { return a.SetProgrammingVoltage(0x10000, 12, 12000); }},
      {"ReadVersion", [&] { return a.ReadVersion(0x10000, text, text, text); }},
      {"ReadVersion NULL", [&] { return a.ReadVersion(0x10000, nullptr, nullptr, nullptr); }},
      {"Ioctl", [&] { return a.Ioctl(0x10000, READ_VBATT, nullptr, &value); }},
      {"Ioctl 6", [&] { return a.Ioctl(0x10000, 6, nullptr, nullptr); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), int32_t(ERR_FAILED)) << name;
  // Not traced: the not-ready answer comes before any other step.
  EXPECT_EQ(flushedTrace().find("error:"), std::string::npos);

  // The exports without the rule look the device up.
  EXPECT_EQ(a.Close(0x10000), int32_t(ERR_INVALID_DEVICE_ID));
  EXPECT_EQ(a.Connect(0x10000, CAN, 0, 500000, &id), int32_t(ERR_INVALID_DEVICE_ID));
  // A null buffer gets its own code even before a device exists, so this export does not follow
  // the not-ready rule either.
  EXPECT_EQ(a.GetLastError(nullptr), int32_t(ERR_NULL_PARAMETER));
  EXPECT_EQ(a.RegisterServer(), 0);
  EXPECT_EQ(a.UnregisterServer(), 0);
}

TEST_F(Frame, OpenWithoutDeviceKeyFailsCleanly) {
  // A non-zero start value makes any write by the failed open visible; starting from 0 would hide
  // an ID cleared to 0.
  uint32_t id = 0xDEADBEEF;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_FAILED));
  EXPECT_EQ(id, 0xDEADBEEFu);
  // Handed out once, then empty.
  EXPECT_EQ(api_->lastError(), "create device instance failed");
  EXPECT_EQ(api_->lastError(), "");
  EXPECT_NE(flushedTrace().find("error: 7: RetrieveRegPath()"), std::string::npos);

  // The failed open created (and deleted) a device: the library is ready now,
  // so the lookups answer.
  char text[80];
  EXPECT_EQ(api_->ReadVersion(0x10000, text, text, text), int32_t(ERR_INVALID_DEVICE_ID));
  // The null pointers do not matter here: the channel lookup fails first, so the answer is not
  // ERR_NULL_PARAMETER.
  EXPECT_EQ(api_->ReadMsgs(0x10001, nullptr, nullptr, 0), int32_t(ERR_INVALID_CHANNEL_ID));
  EXPECT_EQ(api_->Close(0x10000), int32_t(ERR_INVALID_DEVICE_ID));
  // 0x1A is ERR_INVALID_DEVICE_ID, the code Close just returned. Unlike a not-ready answer, a
  // failed lookup reaches the trace.
  EXPECT_NE(flushedTrace().find("PassThruClose : returned 0x0000001A"), std::string::npos);
}

// Each case spoils the settings from addDevice in one way and checks two texts: the last error
// must match exactly, while the trace needs only to contain the more detailed reason.
TEST_F(Frame, OpenRefusesBadBindingSettings) {
  struct Case {
    const char* what;
    std::function<void(plat::reg::Key&)> setup;
    const char* lastError;
    const char* traceText;
  };
  const Case cases[] = {
      {"interface FOO", [](plat::reg::Key& p) { p.setString("Interface", "FOO"); },
       "create device instance failed", "wrong registry value for interface"},
      {"AUTOMATIC needs the RS232 name too",
       [](plat::reg::Key& p) { p.setString("Interface", "AUTOMATIC"); },
       "create device instance failed",
       "retrieve data link layer name for RS232 from registry failed"},
      {"no USB library name", [](plat::reg::Key& p) { p.removeValue("Data Link Layer USB"); },
       "create device instance failed",
       "retrieve data link layer name for USB from registry failed"},
      {"library missing",
       [](plat::reg::Key& p) { p.setString("Data Link Layer USB", "/nonexistent/linkusb.so"); },
       "create device instance failed", "load data link layer failed --> ErrNum: 126"},
      {"library lacks GetRxStatus",
       [](plat::reg::Key& p) {
         // This library loads but lacks one function, so the open gets past the load step and
         // fails at the symbol lookup, with 127 instead of the 126 of a missing file.
         p.setString("Data Link Layer USB", testenv::libraryPath("fakelink_norxstatus.so"));
       },
       "create device instance failed",
       "get procedure address for \"GetRxStatus\" in data link layer failed --> ErrNum: 127"},
      // Never an empty text: a link without GetErrorText gets the code.
      {"Init fails", [](plat::reg::Key& p) { p.setDword("Fake Init Result", uint32_t(-4)); },
       "Init from data link layer returned with -4", "Init from data link layer returned with -4"},
      {"bootloader too old",
       [](plat::reg::Key& p) {
         // AUTOMATIC needs both link names. Without the RS232 name the open would stop at the
         // missing registry value, as in the second case, and never reach the bootloader result.
         p.setString("Interface", "AUTOMATIC");
         p.setString("Data Link Layer RS232", testenv::libraryPath("fakelink_serial.so"));
         p.setDword("Fake FindDevice", uint32_t(-19));
       },
       "Device Bootloader have to be updated!", "Tessel+ KV Bootloader is less then 1.03"},
  };
  for (const Case& c : cases) {
    // Clearing the tree first keeps one case's values, such as a forced Init result, out of the
    // next. The setup must follow addDevice, since it overrides or removes what that wrote.
    plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
    auto parameter = addDevice();
    c.setup(parameter);
    uint32_t id = 0;
    int32_t result = api_->Open(nullptr, &id);
    // Only a non-zero result is required because the codes differ: a failed Init gives
    // ERR_DEVICE_NOT_CONNECTED, as the next test shows.
    EXPECT_NE(result, 0) << c.what;
    EXPECT_EQ(api_->lastError(), c.lastError) << c.what;
    EXPECT_NE(flushedTrace().find(c.traceText), std::string::npos) << c.what;
  }
  // Nothing was left behind: the next good open gets the first ID.
  plat::reg::Key::removeTree(plat::reg::Root::LocalMachine, "Software");
  addDevice();
  EXPECT_EQ(open(), 0x10000u);
}

TEST_F(Frame, InitFailureMeansNotConnected) {
  // Registry DWORDs are unsigned, so -4 is stored as 0xFFFFFFFC and has to be read back as signed.
  addDevice().setDword("Fake Init Result", uint32_t(-4));
  uint32_t id = 0;
  EXPECT_EQ(api_->Open(nullptr, &id), int32_t(ERR_DEVICE_NOT_CONNECTED));
}

TEST_F(Frame, OpenWithoutDeviceIdPointerOpensFullyThenCloses) {
  addDevice();
  EXPECT_EQ(api_->Open(nullptr, nullptr), int32_t(ERR_NULL_PARAMETER));
  // The calls are copied before the second open below, so the searches see only what the refused
  // open did.
  std::string calls = linkCalls();
  // The whole open sequence ran (soft reset, block size) before the check,
  // and the link was released afterwards.
  EXPECT_NE(calls.find("Cmd 23"), std::string::npos);
  EXPECT_NE(calls.find("Cmd 22"), std::string::npos);
  EXPECT_NE(calls.rfind("Deinit 1"), std::string::npos);
  // Getting the first ID again shows that the refused open kept neither the device nor its ID.
  EXPECT_EQ(open(), 0x10000u);
}

}  // namespace
