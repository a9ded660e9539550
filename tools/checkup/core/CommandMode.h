// The checkup tool's command line: the same log lines as the dialog, on
// stdout, and an exit code (tools::ExitCode).
//
//   checkup --state                 the installation state; 0 when both
//                                   interfaces are installed, 1 otherwise
//   checkup --quzar | --j2534 | --5baud [--interface USB|COMn] [--ecu HEX]
//                   [--mode N]      the installation state and the test;
//                                   0 SUCCESS, 1 FAILED, 3 when the test's
//                                   library is not installed
//
// Options not given come from the settings, as in the dialog; the test
// stores what it used, as the dialog does.
#pragma once

#include <cstdio>

#include "tools/CommandLine.h"

namespace checkup {

tools::CommandLine commandLine();
// Any argument selects the command line (no display needed).
bool wantsCommandMode(int argc);
int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err);

}  // namespace checkup
