// checkup: the installation checkup tool. Without arguments it shows its
// dialog; with any (--state, --quzar, --j2534, --5baud, --help) it runs on
// the command line.
#include <cstdio>

#include "CommandMode.h"

#ifdef CHECKUP_WITH_DIALOG
#include "CheckupDialog.h"
#include "ToolApp.h"
#endif

namespace {

int commandMode(int argc, char** argv) {
  tools::CommandLine args = checkup::commandLine();
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr, "checkup: %s\n%s", args.error().c_str(), args.usage("checkup").c_str());
    return tools::kExitUsage;
  }
  return checkup::runCommandMode(args, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef CHECKUP_WITH_DIALOG
  return tools::qt::toolMain(argc, argv, checkup::wantsCommandMode, commandMode,
                             [](QApplication&) { return checkup::runDialog(); });
#else
  if (!checkup::wantsCommandMode(argc)) {
    std::fprintf(stderr, "checkup: built without Qt; use --state, --quzar, --j2534 or --5baud\n");
    return tools::kExitUsage;
  }
  return commandMode(argc, argv);
#endif
}
