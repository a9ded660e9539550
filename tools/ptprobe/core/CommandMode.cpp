/*
 * Runs the probe from the command line: it checks the options, picks a device, performs one action
 * and returns an exit code. Results go to the output stream as text or JSON, while progress and
 * errors go to the error stream, so the output can be piped. Listing needs no loaded library; the
 * scan and the loopback test do.
 */
#include "CommandMode.h"

#include <algorithm>
#include <string>
#include <vector>

#include "DeviceCatalog.h"
#include "Report.h"
#include "Settings.h"
#include "Texts.h"
#include "platform/registry.h"

namespace ptprobe {

namespace {

class ProgressLines : public ScanObserver {
 public:
  explicit ProgressLines(std::FILE* err) : err_(err) {}
  void rowStarted(size_t row) override {
    std::fprintf(err_, "scanning %s ...\n", kScanTable[row].rowText);
    std::fflush(err_);
  }

 private:
  std::FILE* err_;
};

// The device to use: --device, else the stored index, else the first.
bool chooseDevice(const tools::CommandLine& args, std::string* device, std::FILE* err, int* code) {
  std::vector<std::string> devices;
  try {
    // Listed even when --device is given, so a registry error ends the run in either case.
    devices = listDevices();
  } catch (const plat::reg::RegistryError& e) {
    std::fprintf(err, "%s\n", e.what());
    *code = tools::kExitSetup;
    return false;
  }
  if (args.has("device")) {
    *device = args.value("device");
    return true;  // the library decides whether the key exists
  }
  if (devices.empty()) {
    std::fprintf(err, "%s\n", text::kNoDevices);
    *code = tools::kExitSetup;
    return false;
  }
  // The stored index can outlive the device list: with two devices, a stored 5 falls back to the
  // first. The list is not empty here.
  uint32_t index = settings().readDword(kDeviceIndexValue, 0);
  *device = devices[index < devices.size() ? index : 0];
  return true;
}

void emit(std::FILE* out, bool json, const std::string& text, const tools::Json& value) {
  if (json) {
    std::fprintf(out, "%s\n", value.text().c_str());
  } else {
    std::fputs(text.c_str(), out);
  }
}

}  // namespace

tools::CommandLine commandLine() {
  return tools::CommandLine({
      {"list", false, "list the maker's J2534 devices registered on this PC"},
      {"scan", false, "scan the OBD protocols on the device"},
      {"hw-test", false, "ISO 9141 loopback test of the box"},
      {"device", true, "the device key to use (default: the one last chosen)"},
      {"json", false, "print the result as JSON"},
      {"help", false, "this text"},
  });
}

// argv[0] counts as one, so a start without arguments is not command mode.
bool wantsCommandMode(int argc) { return argc > 1; }

int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err) {
  const bool json = args.has("json");
  const int actions = int(args.has("list")) + int(args.has("scan")) + int(args.has("hw-test"));
  // Exactly one action is allowed; two together are a usage error, just like none. Asking for help
  // wins over both and is a success.
  if (args.has("help") || actions != 1) {
    std::fputs(args.usage("ptprobe").c_str(), args.has("help") ? out : err);
    return args.has("help") ? tools::kExitOk : tools::kExitUsage;
  }

  if (args.has("list")) {
    try {
      const auto devices = listDevices();
      emit(out, json, listText(devices), listJson(devices));
      // An empty list is still printed, but the exit code tells scripts that nothing was found.
      return devices.empty() ? tools::kExitNegative : tools::kExitOk;
    } catch (const plat::reg::RegistryError& e) {
      std::fprintf(err, "%s\n", e.what());
      return tools::kExitSetup;
    }
  }

  std::string device;
  int code = tools::kExitOk;
  if (!chooseDevice(args, &device, err, &code)) return code;
  try {
    LoadedDevice loaded = loadDevice(device);
    if (args.has("scan")) {
      tools::Worker worker;
      ProgressLines progress(err);
      ScanResult result;
      // The job captures locals by reference, so they must outlive it; result may be read only
      // after join() below, which waits for the thread's last write.
      worker.start([&](tools::WorkerControl& control) {
        result = runScan(loaded.api, device, control, &progress);
        return result.exitCode();
      });
      worker.join();
      emit(out, json, scanText(device, result), scanJson(device, result));
      return result.exitCode();
    }
    const HwTestResult result = runHwTest(loaded.api, device);
    emit(out, json, hwTestText(device, result), hwTestJson(device, result));
    return result.exitCode();
  } catch (const DeviceLoadError& e) {
    std::fprintf(err, "%s (%s)\n", e.what(), e.reason().c_str());
    return tools::kExitSetup;
  }
}

}  // namespace ptprobe
