// ptsetup: the configurator. Without arguments it shows its dialog; with any
// (--list, --device, --discover, --help) it runs on the command line.
#include <cstdio>

#include "CommandMode.h"

#ifdef PTSETUP_WITH_DIALOG
#include "SetupDialog.h"
#include "ToolApp.h"
#endif

namespace {

int commandMode(int argc, char** argv) {
  tools::CommandLine args = ptsetup::commandLine();
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr, "ptsetup: %s\n%s", args.error().c_str(), args.usage("ptsetup").c_str());
    return tools::kExitUsage;
  }
  return ptsetup::runCommandMode(args, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PTSETUP_WITH_DIALOG
  return tools::qt::toolMain(argc, argv, ptsetup::wantsCommandMode, commandMode,
                             [](QApplication&) { return ptsetup::runDialog(); });
#else
  if (!ptsetup::wantsCommandMode(argc)) {
    std::fprintf(stderr, "ptsetup: built without Qt; use --list, --device or --discover\n");
    return tools::kExitUsage;
  }
  return commandMode(argc, argv);
#endif
}
