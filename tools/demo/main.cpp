// quarvo-demo: what a J2534 application sees of the whole stack, without
// hardware. It makes a temporary registry with one network device key, starts
// the box simulator on a loopback port, loads passthru32.so by path (as
// applications do), opens the device, prints what the box reports and closes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "boxsim/simulator.h"
#include "j2534.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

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

struct Api {
  decltype(&PassThruOpen) open;
  decltype(&PassThruClose) close;
  decltype(&PassThruReadVersion) readVersion;
  decltype(&PassThruIoctl) ioctl;
  decltype(&PassThruGetLastError) lastError;
};

void failed(const Api& api, const char* what, int32_t code) {
  char text[80] = "";
  api.lastError(text);
  std::printf("%s failed: 0x%02X %s\n", what, static_cast<unsigned>(code), text);
}

}  // namespace

int main() {
  fs::path self = plat::modulePath(reinterpret_cast<const void*>(&main));
  fs::path libDir = self.parent_path() / ".." / "lib";
  TempRegistry registry;

  boxsim::Simulator sim;
  std::string error;
  uint16_t port = sim.startTcp("127.0.0.1", 0, &error);
  if (port == 0) {
    std::printf("simulator did not start: %s\n", error.c_str());
    return 1;
  }
  std::string passthru = (libDir / "passthru32.so").lexically_normal().string();
  auto device = plat::reg::Key::create(plat::reg::Root::LocalMachine,
                                       "Software\\PassThruSupport.04.04\\Quarvo Simulator");
  device.setString("FunctionLibrary", passthru);
  device.setString("Vendor", "Dravik Quarvo GmbH");
  auto parameter = device.createSub("Parameter");
  parameter.setString("Interface", "DEFAULT");
  parameter.setString("Data Link Layer", (libDir / "linknet.so").lexically_normal().string());
  parameter.setString("IP Address", "127.0.0.1");
  parameter.setDword("Tk Port", port);
  parameter.setString("BC", std::to_string(sim.box().config().boardNumber));
  parameter.setString("Serialnumber", std::to_string(sim.box().config().serialNumber));

  plat::Library lib = plat::Library::load(passthru);
  if (!lib.loaded()) {
    std::printf("cannot load %s: %s\n", passthru.c_str(), lib.error().c_str());
    return 1;
  }
  Api api{lib.function<decltype(&PassThruOpen)>("PassThruOpen"),
          lib.function<decltype(&PassThruClose)>("PassThruClose"),
          lib.function<decltype(&PassThruReadVersion)>("PassThruReadVersion"),
          lib.function<decltype(&PassThruIoctl)>("PassThruIoctl"),
          lib.function<decltype(&PassThruGetLastError)>("PassThruGetLastError")};
  if (!api.open || !api.close || !api.readVersion || !api.ioctl || !api.lastError) {
    std::printf("%s lacks a J2534 export\n", passthru.c_str());
    return 1;
  }

  std::printf("simulated box on 127.0.0.1:%u\n", port);
  uint32_t id = 0;
  int32_t result = api.open(nullptr, &id);
  std::printf("PassThruOpen: 0x%02X, DeviceID 0x%08X\n", static_cast<unsigned>(result), id);
  if (result != STATUS_NOERROR) {
    failed(api, "PassThruOpen", result);
    return 1;
  }

  char firmware[80] = "", dll[80] = "", apiVersion[80] = "";
  if ((result = api.readVersion(id, firmware, dll, apiVersion)) == STATUS_NOERROR) {
    std::printf("firmware %s, DLL %s, API %s\n", firmware, dll, apiVersion);
  } else {
    failed(api, "PassThruReadVersion", result);
  }
  uint32_t millivolts = 0;
  if ((result = api.ioctl(id, READ_VBATT, nullptr, &millivolts)) == STATUS_NOERROR) {
    std::printf("battery voltage %u.%03u V\n", millivolts / 1000, millivolts % 1000);
  } else {
    failed(api, "READ_VBATT", result);
  }
  const char* items[] = {"serial number", "hardware name", "manufacturer", "production date",
                         "link"};
  for (uint32_t item = 0; item < 5; ++item) {
    char text[80] = "";
    if ((result = api.ioctl(id, GET_HARDWARE_INFO, &item, text)) == STATUS_NOERROR) {
      std::printf("%-16s %s\n", items[item], text);
    } else {
      failed(api, items[item], result);
    }
  }
  result = api.close(id);
  std::printf("PassThruClose: 0x%02X\n", static_cast<unsigned>(result));
  return result == STATUS_NOERROR ? 0 : 1;
}
