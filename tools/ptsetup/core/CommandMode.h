// PTSetup's command-line mode:
//
//   ptsetup --list [--json]                      the maker's devices and their values
//   ptsetup --device KEY [--com N] [--baud B] [--mode normal|safe|bluetooth]
//   ptsetup --device KEY [--by ip|serial|name] [--ip A] [--ip-port P] [--tk-port T]
//           [--serialnumber S] [--devicename N]
//   ptsetup --discover [--json]                  the network boxes that answer, with their state
//
// A change writes the given values (and the values read for the others of
// the same page) of that one device, then its ~/.passthru discovery file.
// --discovery-target ADDRESS:PORT[:LISTEN] replaces $QUARVO_DISCOVERY.
// Results go to out, errors to err; returns the exit code (tools::ExitCode).
#pragma once

#include <cstdio>

#include "tools/CommandLine.h"

namespace ptsetup {

tools::CommandLine commandLine();
bool wantsCommandMode(int argc);
int runCommandMode(const tools::CommandLine& args, std::FILE* out, std::FILE* err);

}  // namespace ptsetup
