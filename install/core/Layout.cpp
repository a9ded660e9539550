/*
 * Derives every installation path from one root folder by joining strings, without touching the
 * disk.
 */
#include "Layout.h"

namespace install {

Layout Layout::under(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // An empty base keeps "/" from doubling the slash: "/" gives "/usr/bin", "/opt/x/" gives
  // "/opt/x/usr/bin".
  const std::string base = r == "/" ? std::string() : r;
  Layout l;
  l.root = r;
  l.libDir = base + "/usr/lib/quarvo";
  l.binDir = base + "/usr/bin";
  l.shareDir = base + "/usr/share/quarvo";
  l.hiveDir = base + "/etc/quarvo";
  l.udevRule = base + "/etc/udev/rules.d/" + kUdevRuleName;
  l.manifest = base + "/var/lib/quarvo/drvsetup.list";
  return l;
}

}  // namespace install
