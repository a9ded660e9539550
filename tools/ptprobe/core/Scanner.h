// The protocol scan: opens the chosen device, tries the OBD request
// "service 01, PID 00" on each row of the scan table and counts the control
// units that answer, then closes the device. Runs on a tools::Worker.
//
// A row counts as found when a unit answered and the first answering unit
// reports PID 01 as supported (bit 7 of the first byte after the PID).
// Units are counted once each (by source address or CAN identifier), however
// often they answer. A stop request ends the scan after the current row (a
// bus-idle pause before a row ends at once). Every J2534 call is bounded; a
// single request ends after ScanOptions::requestBoundMs at the latest, even
// when a unit keeps answering "response pending".
//
// The observer is called on the worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ScanTable.h"
#include "tools/PassThruApi.h"
#include "tools/Worker.h"

namespace ptprobe {

struct RowResult {
  bool found = false;
  std::vector<uint32_t> units;  // distinct answering units, in answer order
  std::string error;            // why the row could not be set up; "" otherwise
};

enum class ScanOutcome {
  Found,         // at least one row found (exit code 0)
  NothingFound,  // every row tried, none found (1)
  NotConnected,  // ERR_DEVICE_NOT_CONNECTED on open or during the scan (8)
  OpenFailed,    // PassThruOpen failed for another reason (4)
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::NothingFound;
  std::array<RowResult, kRows> rows{};
  bool stopped = false;  // the user stopped it; rows after the last tried are empty
  int32_t openCode = 0;  // PassThruOpen's result when it failed
  std::string openText;  // and the library's last-error text
  // Read after a successful scan (empty / 0 when the call failed).
  std::string firmwareVersion, dllVersion, apiVersion;
  uint32_t batteryMv = 0;

  int exitCode() const;  // 0, 1, 4 or 8 as above
};

class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  virtual void rowStarted(size_t /*row*/) {}
  virtual void rowFinished(size_t /*row*/, const RowResult& /*result*/) {}
};

struct ScanOptions {
  // The longest a single OBD request may take, all "response pending"
  // extensions included.
  uint32_t requestBoundMs = 60000;
  // K-line rows wait this long after the previous K-line row's last message,
  // so that the units' session (P3max) has ended before the next
  // initialisation. A fixed pause (QUARVO_PAUSE_SCALE applies).
  uint32_t kLineIdleMs = 5000;
  // Rows to scan (bit n: row n); rows left out stay "No".
  uint32_t rows = (1u << kRows) - 1;
};

// deviceName: the device key's name, passed to PassThruOpen as pName.
ScanResult runScan(const tools::PassThruApi& api, const std::string& deviceName,
                   tools::WorkerControl& control, ScanObserver* observer,
                   const ScanOptions& options = {});

}  // namespace ptprobe
