// quarvo-demo: what a J2534 application sees of the whole stack, without
// hardware. It makes a temporary registry with one network device key, starts
// the box simulator on a loopback port, loads passthru32.so by path (as
// applications do), opens the device, prints what the box reports, scans the
// simulated vehicle on ISO 15765 the way an OBD-II tool does (units and their
// supported PIDs, VIN, engine speed and vehicle speed) and closes.
//
// Exit status 0 when every step worked; otherwise 1 with a line that says
// which step failed and why.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boxsim/device_key.h"
#include "boxsim/simulator.h"
#include "j2534.h"
#include "platform/library.h"
#include "tools/PassThruApi.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A step that cannot go on; main prints it and ends with status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A registry of our own, removed at the end, so nothing in /etc is touched.
class TempRegistry {
 public:
  TempRegistry() {
    std::random_device seed;
    do {
      dir_ = fs::temp_directory_path() / ("quarvo-demo-" + std::to_string(seed()));
    } while (!fs::create_directory(dir_));
    ::setenv("QUARVO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  ~TempRegistry() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

using Api = tools::PassThruApi;

// GET_HARDWARE_INFO items. The two names come from 16-byte fields of the
// box's identification record (15 characters and the terminating zero).
struct HardwareItem {
  uint32_t number;
  const char* label;
  bool nameField;
};
constexpr HardwareItem kHardwareItems[] = {{0, "serial number", false},
                                           {1, "hardware name", true},
                                           {2, "manufacturer", true},
                                           {3, "production date", false},
                                           {4, "link", false}};
constexpr size_t kNameFieldChars = 15;

// What the box reports for one item, without looking broken: a name that
// fills its field is marked as possibly cut, and a production date of 0 (the
// library refuses it with ERR_FAILED) is a date the box never had set.
std::string describeHardwareItem(const Api& api, const HardwareItem& item, int32_t result,
                                 const char* text) {
  if (result == STATUS_NOERROR) {
    std::string shown = text;
    if (item.nameField && shown.size() >= kNameFieldChars) {
      shown += "... (cut: the record's field holds 15 characters)";
    }
    return shown;
  }
  if (item.number == 3 && result == int32_t(ERR_FAILED)) return "not set";
  char line[160];
  std::snprintf(line, sizeof line, "not reported (0x%02X %s)", static_cast<unsigned>(result),
                api.lastError().c_str());
  return line;
}

void printDeviceInfo(const Api& api, uint32_t device) {
  char firmware[80] = "", dll[80] = "", apiVersion[80] = "";
  int32_t result = api.ReadVersion(device, firmware, dll, apiVersion);
  if (result == STATUS_NOERROR) {
    std::printf("firmware %s, DLL %s, API %s\n", firmware, dll, apiVersion);
  } else {
    std::printf("%s\n", api.describe("PassThruReadVersion", result).c_str());
  }
  uint32_t millivolts = 0;
  if ((result = api.Ioctl(device, READ_VBATT, nullptr, &millivolts)) == STATUS_NOERROR) {
    std::printf("battery voltage %u.%03u V\n", millivolts / 1000, millivolts % 1000);
  } else {
    std::printf("%s\n", api.describe("READ_VBATT", result).c_str());
  }
  for (const HardwareItem& item : kHardwareItems) {
    char text[80] = "";
    uint32_t number = item.number;
    result = api.Ioctl(device, GET_HARDWARE_INFO, &number, text);
    std::printf("%-16s %s\n", item.label, describeHardwareItem(api, item, result, text).c_str());
  }
}

// ---------------------------------------------------------------------------
// OBD-II on ISO 15765, 11-bit identifiers (SAE J1979 / ISO 15031-5)

constexpr uint32_t kObdBaudRate = 500000;
constexpr uint32_t kFunctionalId = 0x7DF;
constexpr uint32_t kFirstRequestId = 0x7E0;   // unit n listens on 7E0 + n
constexpr uint32_t kFirstResponseId = 0x7E8;  // and answers on 7E8 + n
constexpr uint32_t kUnitSlots = 8;
// Functional requests: every unit answers within P2 (50 ms); wait well past it.
constexpr uint32_t kFunctionalWindowMs = 300;
constexpr uint32_t kPhysicalWindowMs = 1000;

struct Answer {
  uint32_t unit;  // response identifier
  Bytes data;     // service byte onwards
};

PASSTHRU_MSG isoMessage(uint32_t canId, const Bytes& payload) {
  PASSTHRU_MSG m{};
  m.ProtocolID = ISO15765;
  m.Data[0] = uint8_t(canId >> 24);
  m.Data[1] = uint8_t(canId >> 16);
  m.Data[2] = uint8_t(canId >> 8);
  m.Data[3] = uint8_t(canId);
  // An empty vector's data() may be null, which memcpy must never see.
  if (!payload.empty()) std::memcpy(m.Data + 4, payload.data(), payload.size());
  m.DataSize = 4 + static_cast<uint32_t>(payload.size());
  return m;
}

uint32_t canIdOf(const PASSTHRU_MSG& m) {
  return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

// One flow-control filter per possible unit: answers on 7E8 + n are taken,
// and our flow control for them goes to 7E0 + n.
void setFlowControlFilters(const Api& api, uint32_t channel) {
  for (uint32_t n = 0; n < kUnitSlots; ++n) {
    PASSTHRU_MSG mask = isoMessage(0xFFFFFFFF, {}), pattern = isoMessage(kFirstResponseId + n, {}),
                 flow = isoMessage(kFirstRequestId + n, {});
    uint32_t filter = 0;
    api.check("PassThruStartMsgFilter",
              api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter));
  }
}

void send(const Api& api, uint32_t channel, uint32_t canId, const Bytes& request) {
  PASSTHRU_MSG m = isoMessage(canId, request);
  uint32_t count = 1;
  api.check("PassThruWriteMsgs", api.WriteMsgs(channel, &m, &count, kPhysicalWindowMs));
}

// The answers to service `sid` (positive or negative) that arrive within
// windowMs; returns early once `enough` have come (0: wait the whole window).
std::vector<Answer> collect(const Api& api, uint32_t channel, uint8_t sid, uint32_t windowMs,
                            size_t enough) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(windowMs);
  std::vector<Answer> answers;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    PASSTHRU_MSG m{};
    uint32_t count = 1;
    const int32_t result = api.ReadMsgs(channel, &m, &count, static_cast<uint32_t>(left) + 1);
    if (result != STATUS_NOERROR && result != int32_t(ERR_BUFFER_EMPTY) &&
        result != int32_t(ERR_TIMEOUT)) {
      api.check("PassThruReadMsgs", result);
    }
    // Echoes, first-frame indications and transmit confirmations are not answers.
    if (count != 1 || (m.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE | TX_DONE)) != 0 || m.DataSize < 5) {
      continue;
    }
    Bytes data(m.Data + 4, m.Data + m.DataSize);
    const bool positive = data[0] == uint8_t(sid + 0x40);
    const bool negative = data[0] == 0x7F && data.size() >= 3 && data[1] == sid;
    if (!positive && !negative) continue;
    answers.push_back({canIdOf(m), std::move(data)});
    if (enough != 0 && answers.size() >= enough) break;
  }
  return answers;
}

// A physical request to one unit; its positive answer, or a Failure.
Bytes ask(const Api& api, uint32_t channel, uint32_t unit, const Bytes& request) {
  send(api, channel, unit - (kFirstResponseId - kFirstRequestId), request);
  const auto answers = collect(api, channel, request[0], kPhysicalWindowMs, 1);
  char what[64];
  std::snprintf(what, sizeof what, "unit %03X, request %02X %02X", unit, request[0],
                request.size() > 1 ? request[1] : 0);
  if (answers.empty()) throw Failure(std::string(what) + ": no answer");
  if (answers[0].data[0] == 0x7F) {
    char code[32];
    std::snprintf(code, sizeof code, ": refused (0x%02X)", answers[0].data[2]);
    throw Failure(what + std::string(code));
  }
  return answers[0].data;
}

// Functional 01 00: every emission-related unit answers with the PIDs 01-20
// it supports. Returns the answering units, lowest identifier first.
std::vector<uint32_t> findUnits(const Api& api, uint32_t channel) {
  send(api, channel, kFunctionalId, {0x01, 0x00});
  auto answers = collect(api, channel, 0x01, kFunctionalWindowMs, 0);
  std::sort(answers.begin(), answers.end(),
            [](const Answer& a, const Answer& b) { return a.unit < b.unit; });
  std::vector<uint32_t> units;
  for (const Answer& a : answers) {
    if (a.data.size() < 6 || a.data[1] != 0x00) continue;
    const uint32_t mask = uint32_t(a.data[2]) << 24 | uint32_t(a.data[3]) << 16 |
                          uint32_t(a.data[4]) << 8 | a.data[5];
    std::printf("  unit %03X: PIDs 01-20 supported %08X:", a.unit, mask);
    for (uint32_t pid = 1; pid <= 0x20; ++pid) {
      if (mask & (0x80000000u >> (pid - 1))) std::printf(" %02X", pid);
    }
    std::printf("\n");
    units.push_back(a.unit);
  }
  if (units.empty()) throw Failure("no unit answered the OBD request 01 00 on 7DF");
  return units;
}

// Functional 09 02; the answer is 49 02, the item count (01), 17 characters.
void printVin(const Api& api, uint32_t channel) {
  send(api, channel, kFunctionalId, {0x09, 0x02});
  const auto answers = collect(api, channel, 0x09, kFunctionalWindowMs, 0);
  bool any = false;
  for (const Answer& a : answers) {
    if (a.data[0] != 0x49 || a.data.size() < 3 + 17) continue;
    std::string vin(a.data.end() - 17, a.data.end());
    std::replace_if(vin.begin(), vin.end(), [](char c) { return c < 0x20 || c > 0x7E; }, '?');
    std::printf("  VIN (unit %03X): %s\n", a.unit, vin.c_str());
    any = true;
  }
  if (!any) throw Failure("no unit reported a VIN (09 02)");
}

// Engine speed (01 0C, quarter rpm) and vehicle speed (01 0D, km/h).
void printLiveValues(const Api& api, uint32_t channel, uint32_t unit) {
  const Bytes rpm = ask(api, channel, unit, {0x01, 0x0C});
  const Bytes speed = ask(api, channel, unit, {0x01, 0x0D});
  if (rpm.size() < 4 || rpm[1] != 0x0C || speed.size() < 3 || speed[1] != 0x0D) {
    throw Failure("unit answered 01 0C / 01 0D with a malformed record");
  }
  const unsigned quarterRpm = unsigned(rpm[2]) << 8 | rpm[3];
  std::printf("  unit %03X: engine speed %u rpm, vehicle speed %u km/h\n", unit, quarterRpm / 4,
              unsigned(speed[2]));
}

void scanVehicle(const Api& api, uint32_t device) {
  std::printf("vehicle scan: ISO 15765, %u kbit/s, 11-bit identifiers\n", kObdBaudRate / 1000);
  tools::PassThruChannel channel(api, device, ISO15765, 0, kObdBaudRate);
  setFlowControlFilters(api, channel.id());
  const std::vector<uint32_t> units = findUnits(api, channel.id());
  printVin(api, channel.id());
  // By OBD-II convention the engine control unit answers on 7E8.
  printLiveValues(api, channel.id(), units.front());
}

int run() {
  fs::path self = plat::modulePath(reinterpret_cast<const void*>(&run));
  const fs::path libDir = boxsim::libraryDirBeside(self);
  TempRegistry registry;

  boxsim::Simulator sim;
  std::string error;
  const uint16_t port = sim.startTcp("127.0.0.1", 0, &error);
  if (port == 0) throw Failure("simulator did not start: " + error);
  boxsim::DeviceKey key;
  key.libraryDir = libDir.lexically_normal().string();
  key.port = port;
  if (!boxsim::writeDeviceKey(sim.box().config(), key, &error)) {
    throw Failure("cannot write the device key: " + error);
  }
  const std::string passthru = (libDir / "passthru32.so").lexically_normal().string();

  const Api api = Api::load(passthru);

  std::printf("simulated box on 127.0.0.1:%u\n", port);
  tools::PassThruDevice device(api, nullptr);
  std::printf("PassThruOpen: 0x00, DeviceID 0x%08X\n", device.id());
  printDeviceInfo(api, device.id());
  scanVehicle(api, device.id());
  const int32_t result = device.close();
  std::printf("PassThruClose: 0x%02X\n", static_cast<unsigned>(result));
  return result == STATUS_NOERROR ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {  // a Failure, or std::bad_alloc
    std::fprintf(stderr, "demo failed: %s\n", e.what());
  }
  return 1;
}
