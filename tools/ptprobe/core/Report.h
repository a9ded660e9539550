// The command line's view of PTProbe's results: plain text for people and
// JSON (--json) for scripts. Both carry the same facts.
#pragma once

#include <string>
#include <vector>

#include "HwTest.h"
#include "Scanner.h"
#include "tools/Json.h"

namespace ptprobe {

// A unit as shown: "10" (J1850, K-line source address), "7E8", "18DAF110".
std::string unitText(size_t row, uint32_t unit);

std::string listText(const std::vector<std::string>& devices);
tools::Json listJson(const std::vector<std::string>& devices);

// One line per row: name, Yes/No, unit count, the units; then the box's
// versions and battery voltage, or why the scan could not run.
std::string scanText(const std::string& device, const ScanResult& result);
tools::Json scanJson(const std::string& device, const ScanResult& result);

std::string hwTestText(const std::string& device, const HwTestResult& result);
tools::Json hwTestJson(const std::string& device, const HwTestResult& result);

}  // namespace ptprobe
