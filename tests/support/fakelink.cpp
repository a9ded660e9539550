// A data link layer for tests: it implements the link exports and plays the
// box's firmware for the device-level commands in-process. Its behaviour comes
// from values in the device key's Parameter sub-key ("Fake ..."), and it logs
// what it was asked into the file named by "Fake Log", so tests can see what
// the J2534 library sent. Built in variants that lack some exports.
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/exports.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

// Keeps a table of open connections and answers framed commands from memory instead of hardware.
// Init copies the registry settings into a new connection and hands out its id, which the other
// calls use to look the connection up. Write checks a frame, lets answer() build the reply, queues
// it as bytes and sets the connection's event; Read then drains that queue. The table and each
// connection's queue have separate locks.
struct Config {
  std::string log;
  uint8_t board = 22;
  uint8_t revision = 1;
  std::string firmware = "2.10";
  uint32_t vbatt = 12000;
  // Not read from the registry: readConfig leaves it alone, so command 0x20 reports 11000.
  uint32_t vbattPin1 = 11000;
  uint8_t blockSize = 64;
  bool refuseVoltage = false;
  std::set<uint8_t> mute;  // commands never answered
  HwSwInfo info{};
  std::optional<std::string> fileVersion;
};

// A null path, a missing device key and a missing sub-key all give nullopt, so callers need just
// one check.
std::optional<plat::reg::Key> parameterKey(const char* keyPath) {
  if (keyPath == nullptr) return std::nullopt;
  auto key = plat::reg::Key::open(plat::reg::Root::LocalMachine, keyPath);
  return key ? key->openSub("Parameter") : std::nullopt;
}

// Without the sub-key the struct defaults stay and info remains zero; with it, each absent value
// falls back on its own. Byte-sized settings keep the low 8 bits, so a board of 300 becomes 44.
Config readConfig(const char* keyPath) {
  Config c;
  auto p = parameterKey(keyPath);
  if (!p) return c;
  c.log = p->getString("Fake Log").value_or("");
  c.board = static_cast<uint8_t>(p->getDword("Fake Board").value_or(c.board));
  c.revision = static_cast<uint8_t>(p->getDword("Fake Revision").value_or(c.revision));
  c.firmware = p->getString("Fake Firmware").value_or(c.firmware);
  c.vbatt = p->getDword("Fake VBATT").value_or(c.vbatt);
  c.blockSize = static_cast<uint8_t>(p->getDword("Fake Block").value_or(c.blockSize));
  c.refuseVoltage = p->getDword("Fake Refuse Voltage").value_or(0) != 0;
  // Comma-separated hex codes without limit on spacing of empty entries: "06,,0A" mutes 0x06 and
  // 0x0A. An entry that is not hex makes std::stoul throw.
  std::stringstream mute(p->getString("Fake Mute").value_or(""));
  for (std::string code; std::getline(mute, code, ',');) {
    if (!code.empty()) c.mute.insert(static_cast<uint8_t>(std::stoul(code, nullptr, 16)));
  }
  c.info.serialNumber = p->getDword("Fake Serial").value_or(4711);
  c.info.productionDate = p->getDword("Fake Date").value_or(2319);
  std::string name1 = p->getString("Fake Name1").value_or("Relay KV");
  std::string name2 = p->getString("Fake Name2").value_or("Dravik");
  // Zero-terminated within the 16-byte fields, as a box fills them.
  std::snprintf(c.info.name1, sizeof c.info.name1, "%s", name1.c_str());
  std::snprintf(c.info.name2, sizeof c.info.name2, "%s", name2.c_str());
  // Stays optional, because GetFirmwareFileVersion tells an absent value from an empty one.
  c.fileVersion = p->getString("Fake File Version");
  return c;
}

// Opens and closes the file for each line, so a test can read the line as soon as the call has
// returned.
void logLine(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

struct Conn {
  Config config;
  // Write sets it once per queued answer; Read does not touch it.
  plat::Event data{plat::Reset::Auto};
  std::mutex lock;
  std::deque<uint8_t> rx;
  // Set by command 0x1B and read back by 0x14.
  uint32_t progVoltage = 0;
};

// Guards the table only; what is inside a connection is under Conn::lock.
std::mutex gLock;
std::map<uint32_t, std::shared_ptr<Conn>> gConns;

// Returns a shared owner, so a connection stays valid for a running call even if Deinit erases it
// meanwhile.
std::shared_ptr<Conn> find(uint32_t id) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = gConns.find(id);
  return it == gConns.end() ? nullptr : it->second;
}

// Lowest byte first: 12000 (0x2EE0) becomes E0 2E 00 00.
void le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The firmware's answer payload for a device command, or nothing.
std::optional<std::vector<uint8_t>> answer(Conn& c, uint8_t code, const uint8_t* p, uint16_t n) {
  // Checked before the switch, so a muted command has no side effect either.
  if (c.config.mute.count(code) != 0) return std::nullopt;
  std::vector<uint8_t> out;
  // Little-endian read at an offset; bytes beyond the payload count as zero, so short commands do
  // not read past the frame.
  auto u32 = [&](int at) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < 4 && at + i < n; ++i) v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    return v;
  };
  switch (code) {
    case 0x03: out = {c.config.revision, c.config.board}; break;
    case 0x06: out.assign(c.config.firmware.begin(), c.config.firmware.end()); out.push_back(0); break;
    case 0x0A: le32(out, c.config.vbatt); break;
    case 0x14: le32(out, c.progVoltage); break;
    case 0x1B:
      // The value comes from payload bytes 4 to 7 and is stored even when the answer below says
      // refused.
      c.progVoltage = u32(4);
      out = {static_cast<uint8_t>(c.config.refuseVoltage ? 0 : 1)};
      break;
    case 0x20: le32(out, c.config.vbattPin1); break;
    // Changes this connection's copy of the setting, which 0x22 then returns; the registry value
    // stays as it was.
    case 0x21: c.config.blockSize = n > 0 ? p[0] : 0; out = {1}; break;
    case 0x22: out = {c.config.blockSize}; break;
    case 0x23: out = {1}; break;
    case 0x24:
      // A predictable pattern: a first payload word of 0x10 gives 10, 11, 12 and so on, wrapping
      // after FF.
      out.resize(4128);
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(u32(0) + i);
      break;
    case 0x2A: { std::string t = "trace on"; out.push_back(1); out.insert(out.end(), t.begin(), t.end()); out.push_back(0); break; }
    case 0x2D: out = {1, 0, 2, 0}; break;
    default: return std::nullopt;
  }
  return out;
}

std::string hexBytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

// The id is the lowest free one from 1, so ids are reused after Deinit. Search and insertion share
// one lock, otherwise two callers could get the same id.
LINK_API int Init(uint32_t* pId, const char* keyPath, const char* selector, uint32_t mode) {
  try {
    auto conn = std::make_shared<Conn>();
    conn->config = readConfig(keyPath);
    uint32_t id = 1;
    {
      std::lock_guard<std::mutex> guard(gLock);
      while (gConns.count(id) != 0) ++id;
      gConns[id] = conn;
    }
    *pId = id;
    logLine(conn->config.log, std::string("Init ") + (selector ? selector : "NULL") + " mode " +
                                  std::to_string(mode));
    // Read after the connection is registered and *pId written, so a non-zero result still leaves
    // an open id behind.
    auto p = parameterKey(keyPath);
    return p ? static_cast<int>(p->getDword("Fake Init Result").value_or(0)) : 0;
  } catch (...) {
    // Keeps exceptions inside the library, such as the one from a malformed "Fake Mute" entry.
    return -18;
  }
}

// Returns 0 for an unknown id, so a second Deinit of the same id is visible to the caller.
LINK_API int Deinit(uint32_t id) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gConns.find(id);
    if (it == gConns.end()) return 0;
    conn = it->second;
    gConns.erase(it);
  }
  logLine(conn->config.log, "Deinit " + std::to_string(id));
  return 1;
}

LINK_API uint32_t Write(uint32_t id, const uint8_t* frame, uint32_t length) {
  auto conn = find(id);
  // A frame is 01, a byte echoed in the answer, the payload length in two bytes (low first), the
  // code, the payload and 02. That is six bytes around the payload.
  if (!conn || length < 6 || frame[0] != 0x01 || frame[length - 1] != 0x02) return 0;
  uint16_t n = static_cast<uint16_t>(frame[2] | frame[3] << 8);
  if (n + 6u != length) return 0;
  // Logged before answering, so muted and unknown commands appear too, for example "Cmd 21 40".
  logLine(conn->config.log, "Cmd " + hexBytes(frame + 4, 1) + " " + hexBytes(frame + 5, n));
  // Held over both the answer and the queueing, as answer() changes connection state and a reply
  // must stay in one piece.
  std::lock_guard<std::mutex> guard(conn->lock);
  if (auto payload = answer(*conn, frame[4], frame + 5, n)) {
    uint16_t m = static_cast<uint16_t>(payload->size());
    // With the default block size, 0x22 is answered by 01, the echoed byte, 01 00 22 40 02.
    std::vector<uint8_t> out = {0x01, frame[1], static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8),
                                frame[4]};
    out.insert(out.end(), payload->begin(), payload->end());
    out.push_back(0x02);
    conn->rx.insert(conn->rx.end(), out.begin(), out.end());
    conn->data.set();
  }
  // Also returned when no answer was queued, so the sender sees a normal send followed by silence.
  return length;
}

// Does not wait. It may return part of a frame or several at once; what does not fit stays queued
// for the next call.
LINK_API uint32_t Read(uint32_t id, uint8_t* buffer, uint32_t size) {
  auto conn = find(id);
  if (!conn) return 0;
  std::lock_guard<std::mutex> guard(conn->lock);
  uint32_t n = 0;
  while (n < size && !conn->rx.empty()) {
    buffer[n++] = conn->rx.front();
    conn->rx.pop_front();
  }
  return n;
}

LINK_API uint32_t GetEvent(uint32_t id) {
  auto conn = find(id);
  return conn ? conn->data.handle() : 0;
}

LINK_API uint32_t GetOccupiedTxBuffer(uint32_t) { return 4224; }

#ifndef FAKE_NO_RXSTATUS
LINK_API int GetRxStatus(uint32_t) { return 0; }
#endif

// Only logged; the size reported by command 0x22 does not change.
LINK_API void SetSerialBlocksize(uint32_t id, uint32_t size) {
  if (auto conn = find(id)) logLine(conn->config.log, "SetSerialBlocksize " + std::to_string(size));
}

// Reads the registry anew, so a value changed after Init counts. The buffer must hold 80 bytes;
// longer text is cut to 79 characters.
LINK_API int GetFirmwareFileVersion(uint32_t id, const char* keyPath, char* buffer) {
  if (!find(id)) return 0;
  Config c = readConfig(keyPath);
  if (!c.fileVersion) return 0;
  std::snprintf(buffer, 80, "%s", c.fileVersion->c_str());
  return 1;
}

LINK_API void GetHwSwInfo(uint32_t id, HwSwInfo* info) {
  auto conn = find(id);
  if (conn) {
    *info = conn->config.info;
  } else {
    std::memset(info, 0, sizeof *info);
  }
}

#ifndef FAKE_NO_FINDDEVICE
// Needs no open connection. A missing key gives 55, while a key without the value gives 0.
extern "C" __attribute__((visibility("default"))) uint32_t FindDevice(const char* keyPath,
                                                                      const char* selector) {
  try {
    Config c = readConfig(keyPath);
    logLine(c.log, std::string("FindDevice ") + (selector ? selector : "NULL"));
    auto p = parameterKey(keyPath);
    return p ? p->getDword("Fake FindDevice").value_or(0) : 55;
  } catch (...) {
    return 55;
  }
}

extern "C" __attribute__((visibility("default"))) int ShowBalloon(uint32_t, const char*,
                                                                  const char*, uint32_t) {
  return 1;
}
#endif
