/*
 * Turns device lists, scan results and hardware-test results into text or JSON. The functions work
 * on finished results and keep no state. The two scan forms share unitText, so a unit looks the
 * same in both, and test the same fields to decide which optional parts appear.
 */
#include "Report.h"

#include <cstdio>

#include "Texts.h"

namespace ptprobe {

namespace {

// A long openText is cut so that the line fits 199 characters.
std::string openFailure(const ScanResult& r) {
  char line[200];
  std::snprintf(line, sizeof line, text::kOpenFailed, static_cast<unsigned>(r.openCode), r.openText.c_str());
  return line;
}

// These names become the result value in the scan JSON, so changing one changes what scripts read.
const char* outcomeName(ScanOutcome o) {
  switch (o) {
    case ScanOutcome::Found: return "found";
    case ScanOutcome::NothingFound: return "nothing found";
    case ScanOutcome::NotConnected: return "not connected";
    case ScanOutcome::OpenFailed: return "open failed";
  }
  return "";
}

const char* hwOutcomeName(HwTestResult::Outcome o) {
  switch (o) {
    case HwTestResult::Outcome::LoopbackOk: return "ok";
    case HwTestResult::Outcome::LoopbackFailed: return "failed";
    case HwTestResult::Outcome::NotConnected: return "not connected";
    case HwTestResult::Outcome::Failed: return "error";
  }
  return "";
}

}  // namespace

// The row decides the width, since the number alone does not tell its kind. Both ISO 15765 rows
// share a protocol id, so the 29-bit flag separates them: unit 0x7E9 in row 5 gives 7E9, while row
// 6 pads to eight digits. row must be below kRows; it is not checked.
std::string unitText(size_t row, uint32_t unit) {
  char text[16];
  if (kScanTable[row].protocolId != ISO15765) {
    std::snprintf(text, sizeof text, "%02X", unit);
  } else if (kScanTable[row].connectFlags & CAN_29BIT_ID) {
    std::snprintf(text, sizeof text, "%08X", unit);
  } else {
    std::snprintf(text, sizeof text, "%03X", unit);
  }
  return text;
}

// An empty list prints a message here, while listJson gives an empty array.
std::string listText(const std::vector<std::string>& devices) {
  if (devices.empty()) return std::string(text::kNoDevices) + "\n";
  std::string out;
  for (const std::string& d : devices) out += d + "\n";
  return out;
}

tools::Json listJson(const std::vector<std::string>& devices) {
  tools::Json list = tools::Json::array();
  for (const std::string& d : devices) list.push(d);
  return tools::Json::object().set("devices", std::move(list));
}

std::string scanText(const std::string& device, const ScanResult& r) {
  std::string out = "device: " + device + "\n";
  if (r.outcome == ScanOutcome::OpenFailed) return out + openFailure(r) + "\n";
  // A non-zero openCode means the open itself failed, so there are no rows to show. If the box was
  // lost during the scan openCode is 0, and the table is printed with the message after it.
  if (r.outcome == ScanOutcome::NotConnected && r.openCode != 0) return out + text::kNotConnected + "\n";
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-5s %s\n", text::kColumnProtocol, text::kColumnFound, text::kColumnUnits);
  out += line;
  for (size_t i = 0; i < kRows; ++i) {
    const RowResult& row = r.rows[i];
    std::string units;
    // Each unit brings its own leading space, so two units print as 2 7E8 7E9 and none as a bare
    // 0.
    for (uint32_t u : row.units) units += " " + unitText(i, u);
    std::snprintf(line, sizeof line, "%-20s %-5s %zu%s%s%s\n", kScanTable[i].rowText,
                  row.found ? text::kYes : text::kNo, row.units.size(), units.c_str(),
                  row.error.empty() ? "" : "  ", row.error.c_str());
    out += line;
  }
  if (r.stopped) out += "stopped by the user\n";
  if (r.outcome == ScanOutcome::NotConnected) out += std::string(text::kNotConnected) + "\n";
  // The scanner fills the three versions together, so one test covers them.
  if (!r.firmwareVersion.empty()) {
    out += "firmware " + r.firmwareVersion + ", DLL " + r.dllVersion + ", API " + r.apiVersion + "\n";
  }
  if (r.batteryMv != 0) {
    // The three-digit remainder keeps its zeros: 12050 mV prints as 12.050 V.
    std::snprintf(line, sizeof line, "battery %u.%03u V\n", r.batteryMv / 1000, r.batteryMv % 1000);
    out += line;
  }
  return out;
}

// All seven rows are written even when the open failed; they then hold their defaults.
tools::Json scanJson(const std::string& device, const ScanResult& r) {
  tools::Json rows = tools::Json::array();
  for (size_t i = 0; i < kRows; ++i) {
    tools::Json units = tools::Json::array();
    for (uint32_t u : r.rows[i].units) units.push(unitText(i, u));
    tools::Json row = tools::Json::object();
    row.set("protocol", kScanTable[i].rowText).set("found", r.rows[i].found)
        .set("ecus", static_cast<uint32_t>(r.rows[i].units.size())).set("units", std::move(units));
    if (!r.rows[i].error.empty()) row.set("error", r.rows[i].error);
    rows.push(std::move(row));
  }
  tools::Json out = tools::Json::object();
  out.set("device", device).set("result", outcomeName(r.outcome)).set("exitCode", r.exitCode());
  if (r.outcome == ScanOutcome::OpenFailed || (r.outcome == ScanOutcome::NotConnected && r.openCode != 0)) {
    out.set("openCode", static_cast<uint32_t>(r.openCode)).set("openText", r.openText);
  }
  out.set("stopped", r.stopped).set("rows", std::move(rows));
  if (!r.firmwareVersion.empty()) {
    out.set("firmware", r.firmwareVersion).set("dll", r.dllVersion).set("api", r.apiVersion);
  }
  if (r.batteryMv != 0) out.set("batteryMv", r.batteryMv);
  return out;
}

std::string hwTestText(const std::string& device, const HwTestResult& r) {
  std::string out = "device: " + device + "\n";
  switch (r.outcome) {
    case HwTestResult::Outcome::LoopbackOk: return out + text::kLoopbackOk + "\n";
    case HwTestResult::Outcome::LoopbackFailed: return out + text::kLoopbackFailed + "\n";
    case HwTestResult::Outcome::NotConnected: return out + text::kNotConnected + "\n";
    case HwTestResult::Outcome::Failed: return out + r.detail + "\n";
  }
  return out;
}

// A not-connected result can carry a detail too; it appears here, while hwTestText prints just the
// fixed message.
tools::Json hwTestJson(const std::string& device, const HwTestResult& r) {
  tools::Json out = tools::Json::object();
  out.set("device", device).set("result", hwOutcomeName(r.outcome)).set("exitCode", r.exitCode());
  if (!r.detail.empty()) out.set("detail", r.detail);
  return out;
}

}  // namespace ptprobe
