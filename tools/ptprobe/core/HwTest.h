// The hardware test: an ISO 9141 loopback through the box. Opens the device,
// connects ISO 9141 at 10400 baud with LOOPBACK on, sends 00 01 02 03 04 and
// reads one message within 300 ms: the box works when that echo holds the
// five bytes sent. Disconnects and closes. Blocks for about a second at most.
#pragma once

#include <cstdint>
#include <string>

#include "tools/PassThruApi.h"

namespace ptprobe {

struct HwTestResult {
  enum class Outcome { LoopbackOk, LoopbackFailed, NotConnected, Failed };
  Outcome outcome = Outcome::Failed;
  std::string detail;  // the failing call with its code and text (Failed)

  int exitCode() const;  // 0 ok, 1 loopback failed, 4 failed, 8 not connected
};

HwTestResult runHwTest(const tools::PassThruApi& api, const std::string& deviceName);

}  // namespace ptprobe
