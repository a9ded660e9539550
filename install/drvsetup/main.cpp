// drvsetup: installs, removes or rescans the boxes' software under a root
// (default /). Prints what it did; every failure is a line on stderr and
// makes the exit status 1 (2: wrong command line).
#include <cstdio>
#include <string>
#include <vector>

#include "Installer.h"
#include "platform/devices.h"
#include "platform/library.h"

namespace {

// Exists for its address alone: programDir() hands it to plat::modulePath() as a location inside
// this program.
void anchor() {}

// Cuts the module path at its last slash, so "/opt/kit/drvsetup" gives "/opt/kit"; a path without
// a slash gives ".".
std::string programDir() {
  const std::string self = plat::modulePath(reinterpret_cast<const void*>(&anchor));
  const size_t cut = self.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : self.substr(0, cut);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto options = install::parseCommandLine(args, &error);
  if (!options) {
    std::fprintf(stderr, "drvsetup: %s (drvsetup /? shows the options)\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(install::kHelpText, stdout);
    return 0;
  }
  const auto layout = install::Layout::under(options->root);
  const uint16_t vendor = plat::dev::makerVendorId();
  // Returns ahead of all install steps, so asking for the rule changes nothing and standard output
  // holds the rule text alone.
  if (options->udevRule) {
    std::fputs(install::udevRule(vendor, options->group, layout.libDir + "/usbcoinst").c_str(), stdout);
    return 0;
  }
  std::vector<install::Result> results;
  // At most one branch runs: userFiles comes first and takes uninstall as its direction, and
  // uninstall wins over install.
  if (options->userFiles) {
    results.push_back(install::userFiles(layout, options->uninstall));
  } else if (options->uninstall) {
    results.push_back(install::uninstallFrom(layout));
  } else if (options->install) {
    results.push_back(install::installInto(layout, install::Source::besideProgram(programDir()),
                                           options->group, vendor));
  }
  // Stands after the chain so that a rescan requested along with an install runs on what the
  // install left behind.
  if (options->rescan) results.push_back(install::rescan(layout, vendor));
  // One failed result is enough for status 1, but the loop goes on so that the later results are
  // still printed.
  bool ok = true;
  for (const auto& r : results) {
    for (const auto& line : r.done) std::printf("%s\n", line.c_str());
    for (const auto& line : r.failures) std::fprintf(stderr, "drvsetup: %s\n", line.c_str());
    ok = ok && r.ok();
  }
  return ok ? 0 : 1;
}
