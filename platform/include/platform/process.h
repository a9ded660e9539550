// Running another program (the system's device manager after an
// installation).
#pragma once

#include <string>
#include <vector>

namespace plat {

// Runs argv[0] (looked up in PATH when it has no '/') with exactly these
// arguments, without a shell, and waits for it to end. Returns its exit
// status, or -1 with *error when it could not be started or ended by a
// signal. Blocks until the program ends.
int runProgram(const std::vector<std::string>& argv, std::string* error);

}  // namespace plat
