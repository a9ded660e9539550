// Where an installation puts its files under a root folder ("/" for the
// system itself, a temporary folder in the tests). Every path is the real
// path of the file, root included, so what the hive names can be opened.
#pragma once

#include <string>

namespace install {

struct Layout {
  std::string root;       // "/" or a folder, without trailing '/'
  std::string libDir;     // libraries loaded by path: passthru32.so, link and Quzar libraries
  std::string binDir;     // programs
  std::string shareDir;   // data: firmware files
  std::string hiveDir;    // machine.reg (HKEY_LOCAL_MACHINE)
  std::string udevRule;   // the generated udev rule
  std::string manifest;   // what this installation wrote, for the removal

  // root: "/" or an absolute folder.
  static Layout under(const std::string& root);
  std::string firmwareDir() const { return shareDir + "/firmware"; }
};

// The rule file's name, shared by the packaged rule and the generated one
// (the one in /etc masks the packaged one of the same name).
inline constexpr const char* kUdevRuleName = "70-quarvo.rules";

}  // namespace install
