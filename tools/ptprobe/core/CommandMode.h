// PTProbe's command-line mode:
//
//   ptprobe --list [--json]                     the maker's J2534 devices
//   ptprobe --scan [--device KEY] [--json]      scan the seven OBD protocols
//   ptprobe --hw-test [--device KEY] [--json]   ISO 9141 loopback through the box
//
// Without --device the device the dialog last used is taken (else the
// first). Results go to out, progress and errors to err. Returns the exit
// code (tools::ExitCode; a scan's 0/1/4/8 as ScanResult::exitCode).
#pragma once

#include <cstdio>

#include "tools/CommandLine.h"

namespace ptprobe {

tools::CommandLine commandLine();
// True when the arguments ask for the command-line mode (any argument).
bool wantsCommandMode(int argc);
int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err);

}  // namespace ptprobe
