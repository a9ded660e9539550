// linknet.so loaded by path as the J2534 library loads it, against a small
// loopback TCP server standing in for the box, with a registry hive of the
// test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/HwSwInfo.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "support/LinkExports.h"

namespace {

namespace fs = std::filesystem;
using plat::reg::Key;
using plat::reg::Root;

constexpr const char* kKey = "Software\\PassThruSupport.04.04\\Dravik NetBox";

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// One trace file per test process; the sink opens it once.
const fs::path& tracePath() {
  static const fs::path path =
      fs::temp_directory_path() / ("linknet-trace-" + std::to_string(plat::currentThreadId()) + ".txt");
  return path;
}

struct RemoveTraceFile : ::testing::Environment {
  void TearDown() override { fs::remove(tracePath()); }
};
[[maybe_unused]] const auto* const kRemoveTraceFile =
    ::testing::AddGlobalTestEnvironment(new RemoveTraceFile);

// $QUARVO_BUILD_DIR, else the build folder this program lies in (bin/..).
std::string buildDir() {
  if (const char* build = std::getenv("QUARVO_BUILD_DIR"); build && *build) return build;
  return fs::path(plat::modulePath(reinterpret_cast<const void*>(&entriesIn))).parent_path().parent_path();
}

class LinkNet : public ::testing::Test, public testenv::LinkExports {
 public:  // the table of InitErrorCodes arranges through a LinkNet&
  fs::path dir;
  plat::Library lib;
  std::optional<plat::net::TcpListener> box;
  uintmax_t traceStart = 0;  // what earlier tests of this process traced

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "linknet.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    // Read once per process by the trace sink when linknet.so brings it in.
    setenv("QUARVO_TRACE", tracePath().c_str(), 1);
    std::error_code ec;
    traceStart = fs::exists(tracePath()) ? fs::file_size(tracePath(), ec) : 0;
    load();
    box = plat::net::TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(box);
  }

  void TearDown() override {
    lib.unload();
    fs::remove_all(dir);
  }

  void load() {
    lib = plat::Library::load(buildDir() + "/lib/linknet.so");
    ASSERT_TRUE(lib.loaded()) << lib.error();
    resolveFrom(lib);
    ASSERT_TRUE(hasCore() && GetOccupiedTxBuffer && GetRxStatus && SetSerialBlocksize && GetInputHandle);
  }

  // The two ways a consumer waits for input: on the data event (the link's
  // reader thread fills a buffer) or on the input handle (the socket itself).
  enum class Waiting { OnEvent, OnInputHandle };
  static constexpr Waiting kEveryWaiting[] = {Waiting::OnEvent, Waiting::OnInputHandle};
  static const char* nameOf(Waiting w) { return w == Waiting::OnEvent ? "on the event" : "on the input handle"; }

  plat::Event inputWait(uint32_t id, Waiting waiting) {
    return waiting == Waiting::OnEvent ? plat::Event::borrow(GetEvent(id), plat::Reset::Auto)
                                       : plat::Event::borrow(GetInputHandle(id), plat::Reset::Manual);
  }

  // The device key of a network box as the configurator writes it.
  Key configure(const std::string& address, uint32_t port) {
    Key device = Key::create(Root::LocalMachine, kKey);
    device.setString("Vendor", "Dravik Quarvo GmbH");
    Key parameter = device.createSub("Parameter");
    parameter.setDword("IP Type", 0);
    parameter.setString("IP Address", address);
    parameter.setDword("Tk Port", port);
    parameter.setDword("IP Port", 6000);
    parameter.setString("Serialnumber", "123456");
    parameter.setString("Devicename", "Scout");
    return parameter;
  }
  Key configure() { return configure("127.0.0.1", box->port()); }

  uint32_t open(const char* selector = "ETH") {
    uint32_t id = 0;
    EXPECT_EQ(Init(&id, kKey, selector, 0), 0);
    return id;
  }

  // Reads until n bytes came or the wait stays quiet for 2 s.
  std::vector<uint8_t> readBytes(uint32_t id, size_t n, Waiting waiting = Waiting::OnEvent) {
    plat::Event event = inputWait(id, waiting);
    std::vector<uint8_t> got;
    uint8_t buffer[4200];
    while (got.size() < n) {
      const uint32_t count = Read(id, buffer, sizeof buffer);
      if (count > 0) {
        got.insert(got.end(), buffer, buffer + count);
        continue;
      }
      if (!event.wait(2000)) break;
    }
    return got;
  }

  // The trace file once it holds `expected` (the sink writes from a thread
  // of its own), or as it is after 3 s.
  std::string traceText(const std::string& expected) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(tracePath());
      in.seekg(static_cast<std::streamoff>(traceStart));
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      if (text.find(expected) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
};

TEST_F(LinkNet, InitErrorCodes) {
  struct Case {
    const char* name;
    std::function<void(LinkNet&)> arrange;
    const char* selector;
    int code;
  };
  const Case cases[] = {
      {"no device key", [](LinkNet&) {}, "ETH", -1},
      {"no Parameter key", [](LinkNet&) { Key::create(Root::LocalMachine, kKey); }, "ETH", -1},
      {"no IP Address", [](LinkNet& t) { t.configure().removeValue("IP Address"); }, "ETH", -2},
      {"empty IP Address", [](LinkNet& t) { t.configure().setString("IP Address", ""); }, "ETH", -2},
      {"no Tk Port", [](LinkNet& t) { t.configure().removeValue("Tk Port"); }, "ETH", -2},
      {"Tk Port 0", [](LinkNet& t) { t.configure().setDword("Tk Port", 0); }, "ETH", -2},
      {"unknown IP Type", [](LinkNet& t) { t.configure().setDword("IP Type", 7); }, "ETH", -2},
      {"by serial number without one",
       [](LinkNet& t) {
         Key p = t.configure();
         p.setDword("IP Type", 1);
         p.removeValue("Serialnumber");
       },
       "ETH", -2},
      {"by device name without one",
       [](LinkNet& t) {
         Key p = t.configure();
         p.setDword("IP Type", 2);
         p.setString("Devicename", "");
       },
       "ETH", -2},
      {"nobody listening",
       [](LinkNet& t) {
         const uint16_t port = t.box->port();
         t.box->close();
         t.configure("127.0.0.1", port);
       },
       "ETH", -4},
      {"refused selector", [](LinkNet& t) { t.configure(); }, "ETH:127.0.0.1:99999", -4},
      {"selector without address", [](LinkNet& t) { t.configure(); }, "ETH:", -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key::removeTree(Root::LocalMachine, "Software");
    box = plat::net::TcpListener::listen("127.0.0.1", 0);
    c.arrange(*this);
    uint32_t id = 0;
    EXPECT_EQ(Init(&id, kKey, c.selector, 0), c.code);
    EXPECT_EQ(id, 1u);  // written even though the start failed
    EXPECT_EQ(Deinit(id), 1);
  }
}

TEST_F(LinkNet, InitFailureIsTracedUnknownIdentifiersAreNot) {
  uint32_t id = 0;
  ASSERT_EQ(Init(&id, kKey, nullptr, 0), -1);
  uint8_t byte = 0;
  HwSwInfo info;
  Write(77, &byte, 1);
  Read(77, &byte, 1);
  GetHwSwInfo(77, &info);
  GetHwSwInfo(id, &info);  // the last line: known, so traced
  const std::string trace = traceText("-->Serialnr");
  EXPECT_NE(trace.find("): error: FFFFFFFF: " + std::string(kKey) + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("RetrieveRegistryInfo() --> RegOpenKeyEx() failed\n"), std::string::npos);
  const size_t first = trace.find("-->Serialnr");
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_EQ(trace.find("-->Serialnr", first + 1), std::string::npos) << trace;
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkNet, IdentifiersAreReusedFromTheSmallest) {
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(Init(&a, kKey, nullptr, 0), -1);
  EXPECT_EQ(Init(&b, kKey, nullptr, 0), -1);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(Deinit(1), 1);
  EXPECT_EQ(Init(&c, kKey, nullptr, 0), -1);
  EXPECT_EQ(c, 1u);
}

TEST_F(LinkNet, UnknownIdentifiersReturnZero) {
  configure();
  const uint32_t id = open();
  ASSERT_EQ(id, 1u);
  for (uint32_t unknown : {0u, 2u, 1000u}) {
    SCOPED_TRACE(unknown);
    uint8_t frame[] = {0x01, 0x00, 0x00, 0x00, 0x07, 0x02};
    char text[80] = "unchanged";
    HwSwInfo info;
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(Write(unknown, frame, sizeof frame), 0u);
    EXPECT_EQ(Read(unknown, frame, sizeof frame), 0u);
    EXPECT_EQ(GetEvent(unknown), 0u);
    EXPECT_EQ(GetOccupiedTxBuffer(unknown), 0u);
    EXPECT_EQ(GetRxStatus(unknown), 0);
    SetSerialBlocksize(unknown, 64);
    EXPECT_EQ(GetFirmwareFileVersion(unknown, kKey, text), 0);
    EXPECT_STREQ(text, "unchanged");
    GetHwSwInfo(unknown, &info);
    const HwSwInfo zeros{};
    EXPECT_EQ(std::memcmp(&info, &zeros, sizeof info), 0);
    EXPECT_EQ(Deinit(unknown), 0);
  }
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkNet, FramesTravelBothWaysWhicheverWayTheConsumerWaits) {
  configure();
  for (Waiting waiting : kEveryWaiting) {
    SCOPED_TRACE(nameOf(waiting));
    const uint32_t id = open();
    auto peer = box->accept(2000);
    ASSERT_TRUE(peer);
    EXPECT_EQ(GetOccupiedTxBuffer(id), 0u);
    EXPECT_EQ(GetRxStatus(id), 0);
    SetSerialBlocksize(id, 10);  // no effect on a network link

    // A frame to the box arrives whole and unchanged.
    const uint8_t frame[] = {0x01, 0x05, 0x00, 0x00, 0x0E, 0x02};
    EXPECT_EQ(Write(id, frame, sizeof frame), sizeof frame);
    uint8_t got[16];
    size_t have = 0;
    while (have < sizeof frame) {
      const long n = peer->receive(got + have, sizeof got - have, 2000);
      ASSERT_GT(n, 0);
      have += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);

    // Answers from the box: the wait ends and Read hands out the bytes in
    // order; once all are read the wait stays quiet (the event is auto-reset,
    // the input handle is set only while input waits).
    plat::Event event = inputWait(id, waiting);
    ASSERT_NE(event.handle(), 0u);
    EXPECT_FALSE(event.wait(20));
    std::vector<uint8_t> answers;
    for (int i = 0; i < 3000; ++i) {
      const uint8_t a[] = {0x01, 0x00, 0x02, 0x00, 0x07, static_cast<uint8_t>(i), 0x5A, 0x02};
      answers.insert(answers.end(), a, a + sizeof a);
    }
    ASSERT_TRUE(peer->sendAll(answers.data(), answers.size()));
    EXPECT_TRUE(event.wait(2000));
    EXPECT_EQ(readBytes(id, answers.size(), waiting), answers);
    EXPECT_FALSE(event.wait(50));
    uint8_t none[4];
    EXPECT_EQ(Read(id, none, sizeof none), 0u);
    EXPECT_EQ(IsConnectionLost(id), 0);
    EXPECT_EQ(Deinit(id), 1);
  }
}

TEST_F(LinkNet, AConnectionServesOneKindOfWait) {
  configure();
  const uint32_t first = open();
  ASSERT_TRUE(box->accept(2000));
  const uint32_t input = GetInputHandle(first);
  EXPECT_NE(input, 0u);
  EXPECT_EQ(GetEvent(first), 0u);
  EXPECT_EQ(GetInputHandle(first), input);  // asked again: the same handle

  const uint32_t second = open();
  ASSERT_TRUE(box->accept(2000));
  const uint32_t event = GetEvent(second);
  EXPECT_NE(event, 0u);
  EXPECT_EQ(GetInputHandle(second), 0u);
  EXPECT_EQ(GetEvent(second), event);
  EXPECT_EQ(GetInputHandle(0), 0u);
  EXPECT_EQ(Deinit(first), 1);
  EXPECT_EQ(Deinit(second), 1);
}

// Threads of this process with the given name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST_F(LinkNet, ReaderThreadRunsOnlyForAConsumerThatWaitsOnTheEvent) {
  configure();
  const uint32_t id = open();
  auto peer = box->accept(2000);
  ASSERT_TRUE(peer);
  ASSERT_NE(GetInputHandle(id), 0u);
  // The socket is the input handle: input reaches the consumer with no
  // thread of the link in between.
  const uint8_t answer[] = {0x01, 0x00, 0x00, 0x00, 0x07, 0x02};
  ASSERT_TRUE(peer->sendAll(answer, sizeof answer));
  EXPECT_EQ(readBytes(id, sizeof answer, Waiting::OnInputHandle),
            std::vector<uint8_t>(answer, answer + sizeof answer));
  EXPECT_EQ(threadsNamed("qv-linknet-rx"), 0u);

  const uint32_t other = open();
  auto otherPeer = box->accept(2000);  // kept open: the thread runs until the stop
  ASSERT_TRUE(otherPeer);
  ASSERT_NE(GetEvent(other), 0u);
  // The thread names itself once it runs.
  for (int i = 0; i < 200 && threadsNamed("qv-linknet-rx") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(threadsNamed("qv-linknet-rx"), 1u);
  EXPECT_EQ(Deinit(other), 1);
  EXPECT_EQ(threadsNamed("qv-linknet-rx"), 0u);
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkNet, InputReadBeforeTheEventIsAskedForStaysInOrder) {
  // A consumer that reads before it asks for the event: what Read took from
  // the socket is delivered, and the reader thread takes the rest in order.
  configure();
  const uint32_t id = open();
  auto peer = box->accept(2000);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> sent(200000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::thread sender([&] { EXPECT_TRUE(peer->sendAll(sent.data(), sent.size())); });
  std::vector<uint8_t> got(50000);
  size_t have = 0;
  for (int i = 0; i < 2000 && have < got.size(); ++i) {
    have += Read(id, got.data() + have, static_cast<uint32_t>(got.size() - have));
    if (have < got.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(have, got.size());
  const std::vector<uint8_t> rest = readBytes(id, sent.size() - have, Waiting::OnEvent);
  sender.join();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkNet, BoxClosingEndsReadsAndWrites) {
  configure();
  for (Waiting waiting : kEveryWaiting) {
    SCOPED_TRACE(nameOf(waiting));
    const uint32_t id = open();
    auto peer = box->accept(2000);
    ASSERT_TRUE(peer);
    plat::Event event = inputWait(id, waiting);
    const uint8_t last[] = {0x01, 0x00, 0x00, 0x00, 0x07, 0x02};
    ASSERT_TRUE(peer->sendAll(last, sizeof last));
    peer->close();

    // What came before the close is still delivered, then nothing; the
    // connection then says it is lost.
    EXPECT_EQ(readBytes(id, sizeof last, waiting), std::vector<uint8_t>(last, last + sizeof last));
    uint8_t buffer[16];
    for (int i = 0; i < 200 && (Read(id, buffer, sizeof buffer), IsConnectionLost(id) == 0); ++i) {
      event.wait(10);
    }
    EXPECT_EQ(IsConnectionLost(id), 1);
    for (int i = 0; i < 200 && Write(id, last, sizeof last) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Read(id, buffer, sizeof buffer), 0u);
    EXPECT_EQ(Write(id, last, sizeof last), 0u);
    EXPECT_EQ(Deinit(id), 1);
  }
}

TEST_F(LinkNet, SelectorOverridesTheRegistryAddress) {
  // The registry names an address where nobody listens.
  configure("127.0.0.1", 1);
  const std::string selector = "ETH:127.0.0.1:" + std::to_string(box->port());
  const uint32_t withPort = open(selector.c_str());
  EXPECT_TRUE(box->accept(2000));
  EXPECT_EQ(Deinit(withPort), 1);

  // Address only: the registry's Tk Port is used.
  configure("192.0.2.1", box->port());
  const uint32_t withoutPort = open("ETH:127.0.0.1");
  EXPECT_TRUE(box->accept(2000));
  EXPECT_EQ(Deinit(withoutPort), 1);
}

TEST_F(LinkNet, HardwareInfoFromTheRegistry) {
  configure();
  const uint32_t id = open(nullptr);
  HwSwInfo info;
  std::memset(&info, 0xAA, sizeof info);
  GetHwSwInfo(id, &info);
  EXPECT_EQ(+info.serialNumber, 123456u);
  EXPECT_STREQ(info.name1, "Scout");
  EXPECT_STREQ(info.name2, "Dravik Quarvo G");  // cut to the field
  EXPECT_EQ(+info.productionDate, 0u);
  EXPECT_EQ(Deinit(id), 1);
  const std::string trace = traceText("-->Scout");
  EXPECT_NE(trace.find("-->Serialnr :123456 Prod.Date : 0000"), std::string::npos) << trace;
  EXPECT_NE(trace.find("-->Scout Dravik Quarvo G"), std::string::npos) << trace;
}

TEST_F(LinkNet, FirmwareFileVersion) {
  Key parameter = configure();
  const uint32_t id = open();
  char text[80] = "unchanged";

  // No Firmware value: nothing to read.
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, text), 0);
  EXPECT_STREQ(text, "unchanged");

  const fs::path file = dir / "fw.h86";
  std::ofstream(file) << ":0300300002337A1E\n:00000001FF\n"
                      << "; firmware for the network box\nVersion 3.07b\n";
  parameter.setString("Firmware", file.string());
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, text), 1);
  EXPECT_STREQ(text, "3.07b");

  parameter.setString("Firmware", (dir / "missing.h86").string());
  EXPECT_EQ(GetFirmwareFileVersion(id, kKey, text), 0);
  EXPECT_EQ(GetFirmwareFileVersion(id, "Software\\Nowhere", text), 0);
  EXPECT_EQ(Deinit(id), 1);
}

TEST_F(LinkNet, InitDeinitCyclesLeakNoDescriptorOrThread) {
  configure();
  // The box's end of each connection is taken and dropped here, on this
  // thread, before anything is counted: an acceptor thread could hold one
  // at the moment of a count (seen under AddressSanitizer).
  const auto cycle = [&](int i) {
    const uint32_t id = open();
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(box->accept(2000));  // the box hangs up at once
    // Every other cycle starts the reader thread, which the stop must end.
    ASSERT_NE(i % 2 == 0 ? GetEvent(id) : GetInputHandle(id), 0u);
    ASSERT_EQ(Deinit(id), 1);
  };
  // One cycle of each kind first, so what the first use sets up once is not
  // counted.
  cycle(0);
  cycle(1);
  const size_t fds = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

TEST_F(LinkNet, UnloadingClosesOpenConnections) {
  configure();
  const uint32_t id = open();
  auto peer = box->accept(2000);
  ASSERT_TRUE(peer);
  ASSERT_NE(id, 0u);
  lib.unload();
  uint8_t byte;
  EXPECT_EQ(peer->receive(&byte, 1, 2000), 0);  // the box sees the hang-up
}

TEST_F(LinkNet, FindsTheBoxBySerialNumber) {
  Key parameter = configure("192.0.2.1", 1);  // would not connect
  parameter.setDword("IP Type", 1);
  const std::string serial = "9" + std::to_string(plat::currentThreadId());
  parameter.setString("Serialnumber", serial);

  // A box answering the discovery query on the multicast group.
  auto udp = plat::net::UdpSocket::bind("0.0.0.0", 1602);
  if (!udp || !udp->joinMulticast("225.0.0.36")) GTEST_SKIP() << "no multicast here";
  std::atomic<bool> queried{false};
  std::thread responder([&] {
    for (int i = 0; i < 10 && !queried; ++i) {
      auto d = udp->receive(500);
      if (!d || d->data != std::string("SCTKV WHO-IS", 13)) continue;
      queried = true;
      const std::string other = "SCTKV I-AM 192.0.2.7 6000 1 1" + serial + " Other ready";
      const std::string mine = "SCTKV I-AM 127.0.0.1 6000 " + std::to_string(box->port()) + " " +
                               serial + " NetScout ready";
      udp->sendTo("225.0.0.36", 1602, other.data(), other.size());
      udp->sendTo("225.0.0.36", 1602, mine.data(), mine.size() + 1);
    }
  });
  uint32_t id = 0;
  const int result = Init(&id, kKey, "ETH", 0);
  responder.join();
  if (!queried) GTEST_SKIP() << "multicast does not reach this host";
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(box->accept(2000));
  HwSwInfo info{};
  GetHwSwInfo(id, &info);
  EXPECT_STREQ(info.name1, "NetScout");
  EXPECT_EQ(Deinit(id), 1);
}

}  // namespace

namespace {

// The lookup by serial number on loopback (QUARVO_DISCOVERY), so it runs
// where multicast does not: the first matching answer wins, answers with a
// host name instead of a dotted address are passed over.
TEST_F(LinkNet, FindsTheBoxBySerialNumberOnLoopback) {
  Key parameter = configure("192.0.2.1", 1);  // would not connect
  parameter.setDword("IP Type", 1);
  parameter.setString("Serialnumber", "4711");
  auto responder = plat::net::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(responder);
  ::setenv("QUARVO_DISCOVERY", ("127.0.0.1:" + std::to_string(responder->port()) + ":0").c_str(), 1);
  std::thread answer([&] {
    auto query = responder->receive(10000);
    if (!query || query->data != std::string("SCTKV WHO-IS", 13)) return;
    for (const std::string& a : {std::string("SCTKV I-AM box.example.com 6000 1 4711 Named free"),
                                 "SCTKV I-AM 127.0.0.1 6000 " + std::to_string(box->port()) + " 4711 Loop free"}) {
      responder->sendTo(query->from, query->fromPort, a.data(), a.size());
    }
  });
  uint32_t id = 0;
  const int result = Init(&id, kKey, "ETH", 0);
  answer.join();
  ::unsetenv("QUARVO_DISCOVERY");
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(box->accept(2000));
  HwSwInfo info{};
  GetHwSwInfo(id, &info);
  EXPECT_STREQ(info.name1, "Loop");
  EXPECT_EQ(Deinit(id), 1);
}

}  // namespace
