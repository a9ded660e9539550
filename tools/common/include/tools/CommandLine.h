// CommandLine: the options of a tool's command-line mode, and the exit codes
// all tools share.
//
// parse() accepts "--name" and "--name VALUE" / "--name=VALUE" for the
// options given; anything else makes it return false with error() set.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tools {

// Exit codes of every tool's command-line mode.
enum ExitCode : int {
  kExitOk = 0,            // the work was done and found what it looked for
  kExitNegative = 1,      // the work was done; the answer is "no" (nothing found, test failed)
  kExitUsage = 2,         // the command line was wrong
  kExitSetup = 3,         // nothing to work with: no device installed, library not loadable
  kExitFailed = 4,        // the work failed (a J2534 error other than not connected)
  kExitNotConnected = 8,  // the device is not connected to the PC
  kExitCancelled = 9,     // stopped by the user
};

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takesValue = false;
  std::string help;
};

class CommandLine {
 public:
  explicit CommandLine(std::vector<OptionSpec> specs) : specs_(std::move(specs)) {}

  bool parse(int argc, const char* const* argv);
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string value(const std::string& name, const std::string& fallback = {}) const;
  bool empty() const { return values_.empty(); }
  const std::string& error() const { return error_; }
  // "usage: program [--a] [--b VALUE] ..." and one line per option.
  std::string usage(const std::string& program) const;

 private:
  std::vector<OptionSpec> specs_;
  std::map<std::string, std::string> values_;
  std::string error_;
};

}  // namespace tools
