// blupdate: the bootloader update tool. Without arguments it shows its
// wizard; with any (--list, --version, --update, --help) it runs on the
// command line.
#include <cstdio>

#include "CommandMode.h"

#if defined(BLUPDATE_WITH_DIALOG)
#include "ToolApp.h"
#include "UpdateDialog.h"
#endif

namespace {

int commandMode(int argc, char** argv) {
  tools::CommandLine args = blupdate::commandLine();
  if (!args.parse(argc, argv)) {
    std::fprintf(stderr, "blupdate: %s\n%s", args.error().c_str(), args.usage("blupdate").c_str());
    return tools::kExitUsage;
  }
  return blupdate::runCommandMode(args, stdin, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(BLUPDATE_WITH_DIALOG)
  return tools::qt::toolMain(argc, argv, blupdate::wantsCommandMode, commandMode,
                             [](QApplication&) { return blupdate::runDialog(); });
#else
  if (!blupdate::wantsCommandMode(argc)) {
    std::fprintf(stderr, "blupdate: built without Qt; use --list, --version or --update\n");
    return tools::kExitUsage;
  }
  return commandMode(argc, argv);
#endif
}
