/*
 * Scans the table's rows one after another over a single open device. For each selected row, run
 * builds a Row, setUp connects and prepares its channel, request sends the question and gathers
 * answers, and the Row's destructor releases the channel before the next row starts. Failing calls
 * travel as CallFailure and stop requests as Stopped, both caught per row so that the device is
 * still closed at the end. The time of the last K-line traffic is carried from row to row to keep
 * the bus idle long enough.
 */
#include "Scanner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "tools/ObdMessage.h"

namespace ptprobe {

namespace {

using Clock = std::chrono::steady_clock;
using tools::ObdAnswer;
using tools::ObdFamily;

constexpr uint8_t kCurrentData = 0x01;
constexpr uint8_t kSupportedPids = 0x00;
// Serves as the size of the 29-bit address list, the number of 11-bit filters and the cap on units
// per request.
constexpr uint32_t kMaxUnits = 8;
constexpr uint32_t kWriteTimeoutMs = 500;
constexpr uint32_t kPendingWaitMs = 5000;         // after 7F s 78
constexpr uint32_t kFirstFrameWaitMs = 30000;     // after an ISO 15765 first frame
constexpr uint8_t kObdAddress = 0x33;             // functional OBD address (K-line)
constexpr uint8_t kTester = 0xF1;
// Usual 29-bit unit addresses (SAE J1979 / ISO 15765-4: engine 10.., transmission 18..).
constexpr std::array<uint8_t, kMaxUnits> kUnitAddresses29{0x10, 0x11, 0x12, 0x13, 0x18, 0x19, 0x1A, 0x1B};

constexpr int32_t kNotConnected = ERR_DEVICE_NOT_CONNECTED;
constexpr int32_t kTimeout = ERR_TIMEOUT;
constexpr int32_t kBufferEmpty = ERR_BUFFER_EMPTY;

// A stop request during the pause before a row.
struct Stopped {};

// A J2534 call that failed inside a row.
struct CallFailure {
  int32_t code;
  std::string text;
};

uint32_t millisSince(Clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

PASSTHRU_MSG bytesMessage(uint32_t protocol, uint32_t txFlags, std::initializer_list<uint8_t> bytes) {
  PASSTHRU_MSG m{};
  m.ProtocolID = protocol;
  m.TxFlags = txFlags;
  std::copy(bytes.begin(), bytes.end(), m.Data);
  m.DataSize = static_cast<uint32_t>(bytes.size());
  return m;
}

class Scan {
 public:
  Scan(const tools::PassThruApi& api, tools::WorkerControl& control, ScanObserver* observer,
       const ScanOptions& options)
      : api_(api), control_(control), observer_(observer), options_(options) {}

  ScanResult run(const std::string& deviceName);

 private:
  // One row while it is set up: its channel and filters, torn down by the destructor.
  struct Row {
    explicit Row(const tools::PassThruApi& api) : api(api) {}
    // Runs also when setUp throws halfway, so it releases just what was acquired. Filters go
    // before the channel they belong to. Return codes are ignored; throwing here during unwinding
    // would end the program.
    ~Row() {
      for (uint32_t id : filters) api.StopMsgFilter(channel, id);
      if (connected) api.Disconnect(channel);
    }
    const tools::PassThruApi& api;
    ScanEntry entry{};
    ObdFamily family = ObdFamily::Iso15765;
    tools::ObdTarget target;
    uint32_t channel = 0;
    bool connected = false;
    std::vector<uint32_t> filters;
    uint32_t readTimeoutMs = 100;
  };

  void call(const char* what, int32_t code) {
    if (code != STATUS_NOERROR) throw CallFailure{code, api_.describe(what, code)};
  }
  void setUp(Row& row, const ScanEntry& entry);
  void ioctl(Row& row, uint32_t id, void* in, void* out, const char* what) {
    call(what, api_.Ioctl(row.channel, id, in, out));
  }
  void passFilter(Row& row, std::initializer_list<uint8_t> mask, std::initializer_list<uint8_t> pattern);
  void flowControlFilter(Row& row, uint32_t txFlags, uint32_t response, uint32_t request);
  // The units answering service 01 PID 00 positively, answer bytes kept.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> request(Row& row);
  void noteKLineTraffic(const Row& row) {
    if (isKLine(row.entry)) lastKLineTraffic_ = Clock::now();
  }

  const tools::PassThruApi& api_;
  tools::WorkerControl& control_;
  ScanObserver* observer_;
  const ScanOptions options_;
  uint32_t device_ = 0;
  // Empty until a K-line row has had traffic, so the first such row does not wait.
  std::optional<Clock::time_point> lastKLineTraffic_;
};

void Scan::passFilter(Row& row, std::initializer_list<uint8_t> mask, std::initializer_list<uint8_t> pattern) {
  PASSTHRU_MSG m = bytesMessage(row.entry.protocolId, 0, mask);
  PASSTHRU_MSG p = bytesMessage(row.entry.protocolId, 0, pattern);
  uint32_t id = 0;
  call("PassThruStartMsgFilter", api_.StartMsgFilter(row.channel, PASS_FILTER, &m, &p, nullptr, &id));
  row.filters.push_back(id);
}

// The mask of all ones lets exactly one identifier match. response is the identifier a unit sends
// on, request the one our flow control goes out on. id4 writes it high byte first: 0x7E8 becomes
// 00 00 07 E8.
void Scan::flowControlFilter(Row& row, uint32_t txFlags, uint32_t response, uint32_t request) {
  auto id4 = [&](uint32_t v) {
    return bytesMessage(ISO15765, txFlags, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  };
  PASSTHRU_MSG mask = id4(0xFFFFFFFF), pattern = id4(response), flow = id4(request);
  uint32_t id = 0;
  call("PassThruStartMsgFilter",
       api_.StartMsgFilter(row.channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &id));
  row.filters.push_back(id);
}

void Scan::setUp(Row& row, const ScanEntry& e) {
  row.entry = e;
  // Also sets the pause before the write and, tripled in request, the answer window: 150 ms for
  // ISO 15765, 600 ms for K-line and 300 ms for J1850.
  row.readTimeoutMs = e.protocolId == ISO15765 ? 50 : isKLine(e) ? 200 : 100;
  // The wait comes before the connect and covers just the time still missing: 1200 ms after the
  // last traffic, a 5000 ms idle time leaves 3800 ms. Connecting sooner could meet a unit whose
  // session has not ended.
  if (isKLine(e) && lastKLineTraffic_) {
    const uint32_t since = millisSince(*lastKLineTraffic_);
    if (since < options_.kLineIdleMs && !control_.pause(options_.kLineIdleMs - since)) {
      throw Stopped{};
    }
  }
  call("PassThruConnect", api_.Connect(device_, e.protocolId, e.connectFlags, e.dataRate, &row.channel));
  row.connected = true;
  // Loopback returns our own request as a received message, which request uses to start the answer
  // time.
  SCONFIG loopback{LOOPBACK, 1};
  SCONFIG_LIST list{1, &loopback};
  ioctl(row, SET_CONFIG, &list, nullptr, "SET_CONFIG LOOPBACK");

  row.target.protocolId = e.protocolId;
  switch (e.protocolId) {
    case J1850PWM: {
      SCONFIG node{NODE_ADDRESS, kTester};
      SCONFIG_LIST nodeList{1, &node};
      ioctl(row, SET_CONFIG, &nodeList, nullptr, "SET_CONFIG NODE_ADDRESS");
      uint8_t functional = 0x6B;
      SBYTE_ARRAY table{1, &functional};
      ioctl(row, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &table, nullptr, "ADD_TO_FUNCT_MSG_LOOKUP_TABLE");
      // The first byte is ignored and the mask FE drops the lowest bit of the second, so 6A and 6B
      // both pass.
      passFilter(row, {0x00, 0xFE}, {0x00, 0x6A});
      row.family = ObdFamily::J1850;
      row.target.header = {0x61, 0x6A, kTester};
      break;
    }
    case J1850VPW:
      passFilter(row, {0x00, 0xFE}, {0x00, 0x6A});
      row.family = ObdFamily::J1850;
      row.target.header = {0x68, 0x6A, kTester};
      break;
    case ISO9141: {
      uint8_t address = kObdAddress, keyBytes[8] = {};
      SBYTE_ARRAY in{1, &address}, out{sizeof keyBytes, keyBytes};
      ioctl(row, FIVE_BAUD_INIT, &in, &out, "FIVE_BAUD_INIT");
      noteKLineTraffic(row);
      passFilter(row, {0x00, 0xFE}, {0x00, 0x6A});
      row.family = ObdFamily::Iso9141;
      row.target.header = {0x68, 0x6A, kTester};
      break;
    }
    case ISO14230: {
      if (e.init == Init::Fast) {
        PASSTHRU_MSG start = bytesMessage(ISO14230, 0, {0xC1, kObdAddress, kTester, 0x81});
        PASSTHRU_MSG answer{};
        ioctl(row, FAST_INIT, &start, &answer, "FAST_INIT");
      } else {
        uint8_t address = kObdAddress, keyBytes[8] = {};
        SBYTE_ARRAY in{1, &address}, out{sizeof keyBytes, keyBytes};
        ioctl(row, FIVE_BAUD_INIT, &in, &out, "FIVE_BAUD_INIT");
      }
      noteKLineTraffic(row);
      passFilter(row, {0x80}, {0x80});
      row.family = ObdFamily::Iso14230;
      row.target.header = {0xC2, kObdAddress, kTester};
      break;
    }
    case ISO15765:
      row.family = ObdFamily::Iso15765;
      if (e.connectFlags & CAN_29BIT_ID) {
        // Units answer on 18 DA F1 xx and take our flow control on 18 DA xx F1.
        const uint32_t flags = CAN_29BIT_ID | ISO15765_FRAME_PAD;
        // For unit 0x10 this pairs answers on 18DAF110 with flow control on 18DA10F1.
        for (uint8_t unit : kUnitAddresses29) {
          flowControlFilter(row, flags, 0x18DAF100u | unit, 0x18DA00F1u | uint32_t(unit) << 8);
        }
        row.target.header = {0x18, 0xDB, kObdAddress, kTester};
        row.target.txFlags = flags;
      } else {
        // The pairs run from 7E8 with 7E0 to 7EF with 7E7.
        for (uint32_t n = 0; n < kMaxUnits; ++n) flowControlFilter(row, ISO15765_FRAME_PAD, 0x7E8 + n, 0x7E0 + n);
        row.target.header = {0x00, 0x00, 0x07, 0xDF};
        row.target.txFlags = ISO15765_FRAME_PAD;
      }
      break;
    default:
      break;
  }
  row.target.family = row.family;
}

// Sends the request once, then reads until a moving deadline passes. Silence ends the wait, while
// an echo, a first frame, a pending reply or a positive answer moves the deadline; bound does not
// move and limits the total.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Scan::request(Row& row) {
  control_.pause(row.readTimeoutMs);  // the write pause
  const uint8_t pid[] = {kSupportedPids};
  PASSTHRU_MSG message = tools::obdRequest(row.target, kCurrentData, pid);
  // Clearing must come before the write: old messages would be counted as answers, and clearing
  // later could drop new ones.
  ioctl(row, CLEAR_RX_BUFFER, nullptr, nullptr, "CLEAR_RX_BUFFER");
  uint32_t count = 1;
  call("PassThruWriteMsgs", api_.WriteMsgs(row.channel, &message, &count, kWriteTimeoutMs));
  noteKLineTraffic(row);

  const auto start = Clock::now();
  const uint32_t window = 3 * row.readTimeoutMs;
  auto deadline = start + std::chrono::milliseconds(window);
  const auto bound = start + std::chrono::milliseconds(options_.requestBoundMs);
  const size_t headerSize = row.family == ObdFamily::Iso15765 ? 4 : 3;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> units;
  for (;;) {
    const auto now = Clock::now();
    const auto until = std::min(deadline, bound);
    if (now >= until) break;
    // Rounds up, so that a rest below one millisecond does not become a zero timeout and a busy
    // loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    PASSTHRU_MSG m{};
    count = 1;
    const int32_t result = api_.ReadMsgs(row.channel, &m, &count, static_cast<uint32_t>(left));
    // A timeout or empty buffer is ordinary silence. Another error leaves by exception, and the
    // units gathered so far are lost with it.
    if (result != STATUS_NOERROR && result != kTimeout && result != kBufferEmpty) call("PassThruReadMsgs", result);
    if (count != 1) continue;  // nothing within the time left: the loop ends at the deadline
    const auto at = Clock::now();
    if (m.RxStatus & TX_MSG_TYPE) {
      // The echo of our request starts the answer time.
      if (m.DataSize > headerSize && m.Data[headerSize] == kCurrentData) deadline = at + std::chrono::milliseconds(window);
      continue;
    }
    if (row.family == ObdFamily::Iso15765 && (m.RxStatus & START_OF_MESSAGE)) {
      // The first-frame notice carries no answer yet; the wait is extended so the rest of the
      // message can arrive.
      deadline = std::max(deadline, at + std::chrono::milliseconds(kFirstFrameWaitMs));
      continue;
    }
    noteKLineTraffic(row);
    ObdAnswer a = tools::readObdAnswer(row.family, m, kCurrentData);
    if (a.kind == ObdAnswer::Kind::Pending) {
      // max keeps a longer first-frame wait from being shortened.
      deadline = std::max(deadline, at + std::chrono::milliseconds(kPendingWaitMs));
    } else if (a.kind == ObdAnswer::Kind::Positive) {
      auto known = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == a.unit; });
      // A repeated unit keeps its first data, and a ninth unit is not stored, though both still
      // renew the window.
      if (known == units.end() && units.size() < kMaxUnits) units.emplace_back(a.unit, std::move(a.data));
      // Plain assignment, so a long wait can shrink again: on ISO 15765, a pending reply at 100 ms
      // sets the deadline to 5100 ms, and an answer at 400 ms brings it to 550 ms.
      deadline = at + std::chrono::milliseconds(window);
    }
  }
  return units;
}

ScanResult Scan::run(const std::string& deviceName) {
  ScanResult result;
  {
    const int32_t code = api_.Open(deviceName.empty() ? nullptr : deviceName.c_str(), &device_);
    if (code != STATUS_NOERROR) {
      result.outcome = code == kNotConnected ? ScanOutcome::NotConnected : ScanOutcome::OpenFailed;
      result.openCode = code;
      // Read before another call, which could replace the library's last-error text.
      result.openText = api_.lastError();
      return result;
    }
  }
  bool anyFound = false, notConnected = false;
  for (size_t i = 0; i < kRows && !notConnected; ++i) {
    if (control_.stopRequested()) {
      result.stopped = true;
      break;
    }
    // Bit i selects row i: 0x60 scans just the two ISO 15765 rows.
    if ((options_.rows & (1u << i)) == 0) continue;
    if (observer_) observer_->rowStarted(i);
    RowResult& out = result.rows[i];
    try {
      // Lives inside the try, so its channel is already closed when a handler or rowFinished runs.
      Row row(api_);
      setUp(row, kScanTable[i]);
      auto units = request(row);
      // Units are listed even if the check below fails: with 3E as the byte after the PID, bit 7
      // is clear and found stays false.
      for (const auto& u : units) out.units.push_back(u.first);
      // Found when the first unit says PID 01 is supported.
      out.found = !units.empty() && units.front().second.size() >= 3 && units.front().second[1] == kSupportedPids &&
                  (units.front().second[2] & 0x80) != 0;
      anyFound = anyFound || out.found;
    } catch (const Stopped&) {
      result.stopped = true;
    } catch (const CallFailure& f) {
      // Other failures cost just this row; a missing box ends the loop.
      out.error = f.text;
      notConnected = f.code == kNotConnected;
    }
    if (observer_) observer_->rowFinished(i, out);
  }

  if (anyFound && !notConnected) {
    char firmware[80] = "", dll[80] = "", apiVersion[80] = "";
    if (api_.ReadVersion(device_, firmware, dll, apiVersion) == STATUS_NOERROR) {
      result.firmwareVersion = firmware;
      result.dllVersion = dll;
      result.apiVersion = apiVersion;
    }
    uint32_t mv = 0;
    if (api_.Ioctl(device_, READ_VBATT, nullptr, &mv) == STATUS_NOERROR) result.batteryMv = mv;
  }
  api_.Close(device_);
  // A lost box outranks rows already found, so the exit code is then 8.
  result.outcome = notConnected ? ScanOutcome::NotConnected : anyFound ? ScanOutcome::Found : ScanOutcome::NothingFound;
  return result;
}

}  // namespace

int ScanResult::exitCode() const {
  switch (outcome) {
    case ScanOutcome::Found: return 0;
    case ScanOutcome::NothingFound: return 1;
    case ScanOutcome::OpenFailed: return 4;
    case ScanOutcome::NotConnected: return 8;
  }
  return 4;
}

ScanResult runScan(const tools::PassThruApi& api, const std::string& deviceName, tools::WorkerControl& control,
                   ScanObserver* observer, const ScanOptions& options) {
  // An unresolved function is a null pointer, so nothing may be called before this check.
  if (!api.complete()) {
    ScanResult result;
    result.outcome = ScanOutcome::OpenFailed;
    result.openCode = int32_t(ERR_FAILED);
    result.openText = "the library lacks a J2534 function";
    return result;
  }
  return Scan(api, control, observer, options).run(deviceName);
}

}  // namespace ptprobe
