/*
 * Turns one command line into one run of Checkup and an exit code. The stored settings are loaded
 * first and overridden by the options given, then the installation state is read and logged, and
 * after that the requested test runs. Errors in the options are reported on err before any library
 * is touched.
 */
#include "CommandMode.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Checkup.h"

namespace checkup {

tools::CommandLine commandLine() {
  return tools::CommandLine({
      {"state", false, "show whether the Quzar and the J2534-1 interfaces are installed"},
      {"quzar", false, "run the Quzar test"},
      {"j2534", false, "run the J2534-1 test"},
      {"5baud", false, "run the Quzar ISO 9141 five-baud init test"},
      {"interface", true, "USB or COM1 to COM20 (default: the stored setting)"},
      {"ecu", true, "ECU address in hex for --5baud (default: the stored setting)"},
      {"mode", true, "5-baud mode for --5baud, a number (default: the stored setting)"},
      {"help", false, "show this help"},
  });
}

bool wantsCommandMode(int argc) { return argc > 1; }

int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err) {
  if (args.has("help")) {
    std::fputs(args.usage("checkup").c_str(), out);
    return tools::kExitOk;
  }
  // Each has() counts as 0 or 1, so the sum tells none and several apart from exactly one: --state
  // with --quzar gives 2 and is refused.
  const int actions = args.has("state") + args.has("quzar") + args.has("j2534") + args.has("5baud");
  if (actions != 1) {
    std::fprintf(err, "checkup: give one of --state, --quzar, --j2534, --5baud\n%s", args.usage("checkup").c_str());
    return tools::kExitUsage;
  }
  TestInput in = Settings::load();
  if (args.has("interface")) {
    in.interfaceIndex = interfaceIndex(args.value("interface"));
    if (in.interfaceIndex < 0) {
      std::fprintf(err, "checkup: --interface takes USB or COM1 to COM20, not '%s'\n", args.value("interface").c_str());
      return tools::kExitUsage;
    }
  }
  if (args.has("ecu")) in.ecuAddress = args.value("ecu");
  if (args.has("mode")) {
    const std::string v = args.value("mode");
    char* end = nullptr;
    errno = 0;
    const unsigned long long mode = std::strtoull(v.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" is refused by its first
    // character. The end pointer catches trailing text as in "5x", and errno a number beyond 64
    // bits.
    if (v.empty() || *end != '\0' || errno != 0 || mode > 0xFFFFFFFFull || v[0] == '-') {
      std::fprintf(err, "checkup: --mode takes a number from 0 to 4294967295, not '%s'\n", v.c_str());
      return tools::kExitUsage;
    }
    in.mode = static_cast<uint32_t>(mode);
  }

  Checkup checkup([out](const std::string& line) {
    std::fprintf(out, "%s\n", line.c_str());
    // Flushed line by line so that a reader of a pipe sees progress during the long waits of a
    // test.
    std::fflush(out);
  });
  // Must come before a test, because the tests take the library paths and the installed flags from
  // this state.
  checkup.refreshState();
  const InstallState& state = checkup.state();
  if (args.has("state")) return state.quzarInstalled && state.j2534Installed ? tools::kExitOk : tools::kExitNegative;

  Outcome outcome = Outcome::NotRun;
  if (args.has("quzar")) outcome = checkup.quzarTest(in);
  else if (args.has("j2534")) outcome = checkup.j2534Test(in);
  else outcome = checkup.fiveBaudTest(in);
  switch (outcome) {
    case Outcome::Success: return tools::kExitOk;
    case Outcome::Failed: return tools::kExitNegative;
    case Outcome::NotRun: break;
  }
  // Reached only for NotRun, where the test itself has logged nothing.
  std::fprintf(err, "checkup: the %s interface is not installed\n", args.has("j2534") ? "J2534-1" : "Quzar");
  return tools::kExitSetup;
}

}  // namespace checkup
