// BLUpdate's command-line mode:
//
//   blupdate --list                                   boxes on USB and COM ports
//   blupdate --version (--usb SERIAL | --com N)       the box's and the file's versions
//   blupdate --update (--usb SERIAL | --com N) [--file F] [--yes]
//
// --usb 0 takes the first box. --update asks the user (on in) to switch the
// box's power off and on unless --yes, prints each step and the progress on
// out, and ignores Ctrl+C from the erase to the end of programming (saying
// so). --firmware-dir DIR takes the loader files from DIR instead of
// "Firmware Bootloader" beside the program. Returns the exit code
// (tools::ExitCode: 0 done, 1 nothing listed, 2 usage, 4 failed, 8 no box,
// 9 cancelled).
#pragma once

#include <cstdio>

#include "Updater.h"
#include "tools/CommandLine.h"

namespace blupdate {

tools::CommandLine commandLine();
bool wantsCommandMode(int argc);
int runCommandMode(const tools::CommandLine& args, std::FILE* in, std::FILE* out, std::FILE* err,
                   const UpdateLimits& limits = {});

}  // namespace blupdate
