// The connection list and the generic export frame, with a connection whose
// start the test scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "link/LinkLibrary.h"
#include "link/Trace.h"

namespace {

// The tests drive LinkLibrary through a factory that makes ScriptedComm objects, whose
// StartCommunication succeeds or throws depending on the selector text passed to Init. Starts,
// stops and destructions are recorded in a Counters object that the test owns and each connection
// refers to, so the numbers can still be read after the connections are gone. The list test adds a
// connection to CCommList directly, and the trace test formats exceptions without any connection.
struct Counters {
  int started = 0;
  int stopped = 0;
  int destroyed = 0;
};

// What StartCommunication does, chosen by the selector text.
class ScriptedComm : public linklayer::CComm {
 public:
  explicit ScriptedComm(Counters& c) : c_(c) { hwSwInfo_.serialNumber = 4711; }
  ~ScriptedComm() override { ++c_.destroyed; }
  // The start is counted before the script runs, so an attempt that throws counts too. A null
  // selector becomes an empty string, matches no script and starts normally.
  void StartCommunication(const char*, const char* selector, uint32_t) override {
    ++c_.started;
    const std::string s = selector ? selector : "";
    if (s == "raise") LINK_THROW(linklayer::code::kBootloaderTooOld, "StartCommunication() --> x", "detail");
    if (s == "std") throw std::runtime_error("boom");
    // An int does not derive from std::exception, so only a catch-all handler in the library can
    // turn it into a code.
    if (s == "int") throw 42;
  }
  void StopCommunication() override { ++c_.stopped; }
  // Accepts any length without looking at the buffer, so a result of 0 for a null frame must come
  // from the library and not from this class.
  uint32_t Write(const uint8_t*, uint32_t length) override { return length; }
  uint32_t Read(uint8_t* buffer, uint32_t size) override {
    if (size > 0) buffer[0] = 0x5A;
    return size > 0 ? 1 : 0;
  }
  // The fixed answers here and below are nonzero, which keeps them apart from the 0 that an
  // unknown identifier gives.
  uint32_t GetEvent() override { return 99; }
  uint32_t GetOccupiedTxBuffer() override { return 4224; }
  int GetRxStatus() override { return 1; }
  int GetFirmwareFileVersion(const char*, char* buffer) override {
    // Copies five bytes including the terminator, so the caller's buffer must hold at least that
    // many.
    std::strcpy(buffer, "1.00");
    return 1;
  }

 private:
  // Held by reference because the destructor still writes to it; the Counters object must outlive
  // every connection.
  Counters& c_;
};

class LinkLibraryTest : public ::testing::Test {
 protected:
  // Declared before lib on purpose: members are destroyed in reverse order, so connections that
  // lib still holds at the end of a test can count their destruction here.
  Counters counters;
  linklayer::LinkLibrary lib{[this] { return std::make_unique<ScriptedComm>(counters); }};

  // Opens one connection and checks the code Init returns. The identifier comes back even when a
  // failure was expected, and it stays 0 if Init wrote none.
  uint32_t init(const char* selector = nullptr, int expected = 0) {
    uint32_t id = 0;
    EXPECT_EQ(lib.Init(&id, "key", selector, 0), expected);
    return id;
  }
};

TEST_F(LinkLibraryTest, IdentifiersAreTheSmallestFreeFromOne) {
  EXPECT_EQ(init(), 1u);
  EXPECT_EQ(init(), 2u);
  EXPECT_EQ(init(), 3u);
  EXPECT_EQ(lib.Deinit(1), 1);
  EXPECT_EQ(init(), 1u);  // the gap at the front is filled first
  EXPECT_EQ(lib.Deinit(2), 1);
  EXPECT_EQ(init(), 2u);  // then a gap in the middle
  EXPECT_EQ(init(), 4u);  // then the end
  EXPECT_EQ(lib.connections().ids(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(LinkLibraryTest, DeinitStopsRemovesAndDeletes) {
  const uint32_t id = init();
  EXPECT_EQ(lib.Deinit(id), 1);
  EXPECT_EQ(counters.stopped, 1);
  EXPECT_EQ(counters.destroyed, 1);
  EXPECT_EQ(lib.Deinit(id), 0);  // already gone
}

// A start that throws still leaves an entry: Init returns the error code, yet the identifier is
// written and answers calls. The caller therefore has to call Deinit after a failed Init as well.
TEST_F(LinkLibraryTest, FailedStartKeepsTheConnectionUnderItsIdentifier) {
  uint32_t id = 0;
  EXPECT_EQ(lib.Init(&id, "key", "raise", 0), linklayer::code::kBootloaderTooOld);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(lib.GetEvent(id), 99u);
  EXPECT_EQ(lib.Deinit(id), 1);
}

TEST_F(LinkLibraryTest, ForeignExceptionsBecomeCodesNotCrashes) {
  EXPECT_EQ(init("std", linklayer::code::kOpenDevice), 1u);
  EXPECT_EQ(init("int", linklayer::code::kOpenDevice), 2u);
}

// Without a place for the identifier the caller could never close the connection, so Init refuses
// before anything is started or listed.
TEST_F(LinkLibraryTest, NullIdentifierPointerMakesNoConnection) {
  EXPECT_EQ(lib.Init(nullptr, "key", nullptr, 0), linklayer::code::kNoMemory);
  EXPECT_EQ(counters.started, 0);
  EXPECT_TRUE(lib.connections().ids().empty());
}

TEST_F(LinkLibraryTest, UnknownIdentifiersDoNothingAndReturnZero) {
  const uint32_t known = init();
  // Covers zero, which is never handed out, the first number past the one in use (2 here), and the
  // largest 32-bit value.
  for (uint32_t id : {0u, known + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    uint8_t byte = 0;
    char text[8] = "keep";
    HwSwInfo info;
    // Filled with 0xAA so that the comparison with zeros proves GetHwSwInfo cleared the record,
    // rather than finding it already empty.
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(lib.Write(id, &byte, 1), 0u);
    EXPECT_EQ(lib.Read(id, &byte, 1), 0u);
    EXPECT_EQ(lib.GetEvent(id), 0u);
    EXPECT_EQ(lib.GetOccupiedTxBuffer(id), 0u);
    EXPECT_EQ(lib.GetRxStatus(id), 0);
    EXPECT_EQ(lib.GetTxBufferDataSize(id), 0u);
    EXPECT_EQ(lib.GetFirmwareFileVersion(id, "key", text), 0);
    EXPECT_STREQ(text, "keep");
    lib.SetSerialBlocksize(id, 64);
    lib.GetHwSwInfo(id, &info);
    const HwSwInfo zeros{};
    EXPECT_EQ(std::memcmp(&info, &zeros, sizeof info), 0);
    EXPECT_EQ(lib.Deinit(id), 0);
  }
  // The open connection must not have been stopped by any Deinit call that named another
  // identifier.
  EXPECT_EQ(counters.stopped, 0);
}

TEST_F(LinkLibraryTest, KnownIdentifiersReachTheConnection) {
  const uint32_t id = init();
  uint8_t byte = 0;
  char text[80] = {};
  HwSwInfo info{};
  EXPECT_EQ(lib.Write(id, &byte, 7), 7u);
  EXPECT_EQ(lib.Read(id, &byte, 1), 1u);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(lib.Write(id, nullptr, 7), 0u);  // no frame, nothing to send
  EXPECT_EQ(lib.Read(id, nullptr, 7), 0u);
  EXPECT_EQ(lib.GetOccupiedTxBuffer(id), 4224u);
  EXPECT_EQ(lib.GetRxStatus(id), 1);
  EXPECT_EQ(lib.GetFirmwareFileVersion(id, "key", text), 1);
  EXPECT_STREQ(text, "1.00");
  lib.GetHwSwInfo(id, &info);
  // The unary plus gives EXPECT_EQ a temporary value to bind to, instead of a reference to the
  // member itself.
  EXPECT_EQ(+info.serialNumber, 4711u);
  lib.GetHwSwInfo(id, nullptr);  // no record, nothing written
}

TEST(LinkLibraryUnload, DeletesEveryConnectionStillOpen) {
  Counters counters;
  {
    linklayer::LinkLibrary lib([&] { return std::make_unique<ScriptedComm>(counters); });
    uint32_t id = 0;
    lib.Init(&id, "key", nullptr, 0);
    // The second call overwrites id and neither connection is closed by hand, so both destructions
    // counted below come from lib leaving its scope.
    lib.Init(&id, "key", nullptr, 0);
  }
  EXPECT_EQ(counters.destroyed, 2);
}

TEST(CommList, LookupKeepsARemovedConnectionAliveForItsHolder) {
  Counters counters;
  linklayer::CCommList list;
  const uint32_t id = list.add(std::make_shared<ScriptedComm>(counters));
  // The lookup shares ownership. Removal drops only the list's share, so the object lives until
  // held is reset, and a call in progress cannot lose its connection to a concurrent removal.
  auto held = list.find(id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(list.remove(id));
  EXPECT_EQ(counters.destroyed, 0);
  EXPECT_FALSE(list.find(id));
  held.reset();
  EXPECT_EQ(counters.destroyed, 1);
}

TEST(InitFailureTrace, FileLineCodeDetailThenWhere) {
  // The code is printed as eight hex digits of its 32-bit two's complement form, so -2 becomes
  // FFFFFFFE.
  const linklayer::CErrorException e(-2, "RegQueryValueEx() --> RegQueryValueEx() failed", "Tk Port",
                                "NetSettings.cpp", 42);
  const auto lines = linklayer::initFailureLines(e);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "NetSettings.cpp(42): error: FFFFFFFE: Tk Port\n");
  EXPECT_EQ(lines[1], "RegQueryValueEx() --> RegQueryValueEx() failed\n");

  // An empty where text gives no second line, and the percent sign must come through as plain
  // text, not as a format directive.
  const linklayer::CErrorException noWhere(-4, "", "100% lost", "a.cpp", 1);
  EXPECT_EQ(linklayer::initFailureLines(noWhere),
            std::vector<std::string>{"a.cpp(1): error: FFFFFFFC: 100% lost\n"});
}

}  // namespace
