/*
 * Runs one loopback exchange through scoped device and channel objects and sorts the result into
 * four outcomes. J2534 errors thrown along the way end in failure(), while a missing or different
 * echo is a normal LoopbackFailed result.
 */
#include "HwTest.h"

#include <cstring>
#include <optional>

namespace ptprobe {

namespace {

constexpr uint32_t kTimeoutMs = 300;
constexpr uint8_t kPattern[] = {0x00, 0x01, 0x02, 0x03, 0x04};

// A missing box gets its own outcome and so exit code 8; other errors become Failed with 4.
HwTestResult failure(const tools::PassThruError& e) {
  HwTestResult r;
  r.outcome = e.code == int32_t(ERR_DEVICE_NOT_CONNECTED) ? HwTestResult::Outcome::NotConnected
                                                          : HwTestResult::Outcome::Failed;
  r.detail = e.what();
  return r;
}

}  // namespace

int HwTestResult::exitCode() const {
  switch (outcome) {
    case Outcome::LoopbackOk: return 0;
    case Outcome::LoopbackFailed: return 1;
    case Outcome::Failed: return 4;
    case Outcome::NotConnected: return 8;
  }
  return 4;
}

HwTestResult runHwTest(const tools::PassThruApi& api, const std::string& deviceName) {
  if (!api.complete()) return {HwTestResult::Outcome::Failed, "the library lacks a J2534 function"};
  try {
    // The device is declared before the channel, so the channel is destroyed first, also when a
    // call throws.
    tools::PassThruDevice device(api, deviceName.empty() ? nullptr : deviceName.c_str());
    tools::PassThruChannel channel(api, device.id(), ISO9141, 0, 10400);
    channel.setConfig(LOOPBACK, 1);
    PASSTHRU_MSG sent{};
    sent.ProtocolID = ISO9141;
    std::memcpy(sent.Data, kPattern, sizeof kPattern);
    sent.DataSize = sizeof kPattern;
    uint32_t count = 1;
    api.check("PassThruWriteMsgs", api.WriteMsgs(channel.id(), &sent, &count, kTimeoutMs));
    PASSTHRU_MSG echo{};
    count = 1;
    const int32_t read = api.ReadMsgs(channel.id(), &echo, &count, kTimeoutMs);
    // Other read errors, such as a timeout, are not thrown: they make same false and give
    // LoopbackFailed.
    if (read == int32_t(ERR_DEVICE_NOT_CONNECTED)) api.check("PassThruReadMsgs", read);
    // A longer echo passes if its first five bytes match.
    const bool same = read == STATUS_NOERROR && count == 1 && echo.DataSize >= sizeof kPattern &&
                      std::memcmp(echo.Data, kPattern, sizeof kPattern) == 0;
    return {same ? HwTestResult::Outcome::LoopbackOk : HwTestResult::Outcome::LoopbackFailed, {}};
  } catch (const tools::PassThruError& e) {
    return failure(e);
  }
}

}  // namespace ptprobe
