// ptprobe: the J2534 checker. Without arguments it shows its dialog; with
// any (--list, --scan, --hw-test, --help) it runs on the command line.
#include <cstdio>

#include "CommandMode.h"

#ifdef PTPROBE_WITH_DIALOG
#include "ProbeDialog.h"
#include "ToolApp.h"
#endif

namespace {

int commandMode(int argc, char** argv) {
  tools::CommandLine args = ptprobe::commandLine();
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr, "ptprobe: %s\n%s", args.error().c_str(), args.usage("ptprobe").c_str());
    return tools::kExitUsage;
  }
  return ptprobe::runCommandMode(args, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PTPROBE_WITH_DIALOG
  return tools::qt::toolMain(argc, argv, ptprobe::wantsCommandMode, commandMode,
                             [](QApplication&) { return ptprobe::runDialog(); });
#else
  if (!ptprobe::wantsCommandMode(argc)) {
    std::fprintf(stderr, "ptprobe: built without Qt; use --list, --scan or --hw-test\n");
    return tools::kExitUsage;
  }
  return commandMode(argc, argv);
#endif
}
