// The install step on Linux: puts the libraries and programs under a root,
// writes the udev rule, the registry keys of every product and a manifest
// of all it wrote; the removal takes away exactly what the manifest names.
// Every step reports a line; a step that fails adds a failure line and the
// others still run. Blocks for the copies; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Layout.h"

namespace install {

struct Options {
  bool help = false;
  bool install = false;    // /I, --install
  bool uninstall = false;  // /U, --uninstall (then /I is not looked at)
  bool rescan = false;     // /R, --rescan
  bool userFiles = false;  // --user-files: only the calling user's discovery files
  bool udevRule = false;   // --udev-rule: print the rule the root would get
  std::string root = "/";
  std::string group = "plugdev";  // the group that gets access to the boxes
};

// Longest argument taken; a longer one is refused.
inline constexpr size_t kMaxArgument = 99;

// Parses the arguments after the program name. No argument at all asks for
// help. nullopt with *error (one line) for a wrong command line.
std::optional<Options> parseCommandLine(const std::vector<std::string>& args, std::string* error);
extern const char* const kHelpText;

// Where the files to install come from: beside the program, never the
// current folder. A program in <p>/bin takes the libraries from
// <p>/lib/quarvo (an installation) or <p>/lib (a build tree).
struct Source {
  std::string libDir;
  std::string binDir;
  static Source besideProgram(const std::string& programDir);
};

struct Result {
  std::vector<std::string> done;      // what was done, one line each
  std::vector<std::string> failures;  // one line per failure
  bool ok() const { return failures.empty(); }
};

Result installInto(const Layout& layout, const Source& source, const std::string& group,
                   uint16_t vendorId);
Result uninstallFrom(const Layout& layout);
// The J2534 discovery files (~/.passthru/*.json) of the calling user for the
// devices of an installation, written or (remove) removed; not recorded in
// the manifest. /I writes them too, for the installing user, and records them.
Result userFiles(const Layout& layout, bool remove);
// Asks the system's device manager to look at the boxes again (only for the
// root "/"; another root is reported and skipped).
Result rescan(const Layout& layout, uint16_t vendorId);

// The udev rule text for the vendor id, the access group and the helper.
std::string udevRule(uint16_t vendorId, const std::string& group, const std::string& helper);

}  // namespace install
