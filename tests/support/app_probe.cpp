// A second J2534 application for tests that need another process: it loads
// passthru32.so by path and opens the device the registry names (the
// registry and trace settings come from the environment it inherits).
//
//   app_probe open          opens, prints "<code> <last-error text>", closes
//   app_probe hold FILE     opens, prints the same line, then waits until
//                           FILE exists and dies without closing (SIGKILL)
//   app_probe exit-open     opens, connects CAN and calls exit() with the
//                           device and its channel still open
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/J2534Client.h"

namespace {

void report(int32_t code, testenv::J2534Client& api) {
  std::printf("%d %s\n", code, code == 0 ? "" : api.lastError().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  testenv::J2534Client api;
  uint32_t device = 0;
  const int32_t opened = api.Open(nullptr, &device);
  report(opened, api);
  if (opened != 0) return 0;

  if (mode == "open") {
    api.Close(device);
    return 0;
  }
  if (mode == "hold" && argc > 2) {
    while (!std::filesystem::exists(argv[2])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::raise(SIGKILL);
  }
  if (mode == "exit-open") {
    uint32_t channel = 0;
    if (api.Connect(device, CAN, 0, 500000, &channel) != 0) return 3;
    std::exit(0);
  }
  return 2;
}
