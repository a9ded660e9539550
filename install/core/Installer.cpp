/*
 * Turns a command line into options, and installs, removes or rescans the driver under one root
 * folder. installInto loads the manifest of earlier runs, copies the files, writes the udev rule,
 * registry keys and discovery files, and saves the manifest last. uninstallFrom walks that
 * manifest backwards, so the order of its entries is the contract between the two. A Run carries
 * layout, manifest and result lines through the helpers, which turn a failure into a line and let
 * later steps go on. Registry access depends on the shared hive folder, so setHiveFolder brackets
 * it in both directions.
 */
#include "Installer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "Manifest.h"
#include "Products.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/PassthruJson.h"

namespace install {

namespace fs = std::filesystem;
using Kind = ManifestEntry::Kind;

const char* const kHelpText =
    "Installs a driver for Tessel+ KV device.\n"
    "\n"
    " drvsetup  [/I] [/R] [/U] [--root DIR] [--group NAME]\n"
    "\n"
    "  /?\tThis help screen\n"
    "  /H\tThis help screen\n"
    "  /I\tInstalls the driver (--install)\n"
    "  /R\tScans for new devices (--rescan)\n"
    "  /U\tUninstalls the driver (--uninstall)\n"
    "  --root DIR\tinstall under DIR instead of /\n"
    "  --group NAME\tgroup given access to the boxes (default plugdev)\n"
    "  --user-files\twrite (with /U: remove) only your ~/.passthru files\n"
    "  --udev-rule\tprint the udev rule an installation under the root writes\n";

namespace {

// The lambda takes unsigned char because toupper is undefined for negative values, which a signed
// char holds for bytes from 0x80 up. Callers use the result only for case-blind comparison.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The name ends up between quotes in the udev rule, so only lower-case letters, digits, '_' and
// '-' pass, at most 32 of them, with no digit or '-' in front: "plugdev" and "_usb" pass, "2nd"
// does not.
bool validGroup(const std::string& g) {
  if (g.empty() || g.size() > 32) return false;
  if (!(std::islower(static_cast<unsigned char>(g[0])) || g[0] == '_')) return false;
  return std::all_of(g.begin(), g.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '_' || c == '-';
  });
}

// A path written into the manifest, the hive and the udev rule: one line,
// no quotes or blanks that would change what the rule means.
bool plainPath(const std::string& p) {
  // Tabs and newlines fall under 0x20, and the manifest needs that: it splits its lines at tabs.
  // Bytes from 0x80 up pass, so UTF-8 folder names are accepted.
  return std::none_of(p.begin(), p.end(), [](unsigned char c) {
    return c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == '\\' || c == '\'';
  });
}

}  // namespace

// The switches only set flags and may be combined; a repeated --root or --group keeps the last
// value. A bad argument fails the whole line even when help was asked for before it.
std::optional<Options> parseCommandLine(const std::vector<std::string>& args, std::string* error) {
  Options o;
  if (args.empty()) {
    o.help = true;
    return o;
  }
  // Returning nullopt lets each check fail in one statement; a null error pointer just drops the
  // text.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > kMaxArgument)
      return fail("argument " + std::to_string(i + 1) + " is longer than " + std::to_string(kMaxArgument) +
                  " characters");
    // Slash switches compare the upper-cased copy, so /i equals /I. The long forms compare the
    // argument as typed, so --Install is unknown.
    const std::string u = upper(a);
    if (u == "/?" || u == "/H" || a == "--help" || a == "-h") o.help = true;
    else if (u == "/I" || a == "--install") o.install = true;
    else if (u == "/U" || a == "--uninstall") o.uninstall = true;
    else if (u == "/R" || a == "--rescan") o.rescan = true;
    else if (a == "--user-files") o.userFiles = true;
    else if (a == "--udev-rule") o.udevRule = true;
    else if (a == "--root" || a == "--group") {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      // Advancing i consumes the value, so the loop's own length test never sees it and is
      // repeated below. Whatever follows is taken as the value: "--root /I" names the folder /I
      // and does not ask for an install.
      const std::string& v = args[++i];
      if (v.size() > kMaxArgument)
        return fail("argument " + std::to_string(i + 1) + " is longer than " + std::to_string(kMaxArgument) +
                    " characters");
      if (a == "--root") {
        if (v.empty() || v[0] != '/') return fail("--root needs an absolute folder, not '" + v + "'");
        if (!plainPath(v)) return fail("--root: the folder name may hold no blanks, quotes or control characters");
        o.root = v;
      } else {
        if (!validGroup(v)) return fail("--group: '" + v + "' is not a group name");
        o.group = v;
      }
    } else {
      return fail("unknown argument '" + a + "'");
    }
  }
  // Reached with no action when only --root or --group was given; they modify an action and are
  // none themselves.
  if (!o.help && !o.install && !o.uninstall && !o.rescan && !o.userFiles && !o.udevRule)
    return fail("nothing to do: give /I, /U or /R");
  return o;
}

Source Source::besideProgram(const std::string& programDir) {
  // For "/usr/bin" the prefix is "/usr". The folder must come without a trailing slash, since
  // parent_path of "/usr/bin/" is "/usr/bin".
  const fs::path prefix = fs::path(programDir).parent_path();
  Source s;
  s.binDir = programDir;
  std::error_code ec;
  // The presence of passthru32.so decides, not that of the folder. An error while looking counts
  // as absent and selects plain lib.
  s.libDir = fs::exists(prefix / "lib/quarvo/passthru32.so", ec) ? (prefix / "lib/quarvo").string()
                                                                 : (prefix / "lib").string();
  return s;
}

// Group and helper are inserted unescaped, so they must hold no quotes or newlines; validGroup and
// plainPath see to that for command line values.
std::string udevRule(uint16_t vendorId, const std::string& group, const std::string& helper) {
  char vid[8];
  // Four lower-case digits with leading zeros, as sysfs shows idVendor: 0x0abc gives "0abc". With
  // the terminator that takes 5 of the 8 bytes.
  std::snprintf(vid, sizeof vid, "%04x", vendorId);
  // Each udev rule line matches on its own, so all three repeat this condition. The line testing
  // QUARVO_LINK must stay behind the IMPORT line, whose helper can set that property.
  const std::string match = std::string("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"") +
                            vid + "\"";
  return "# Written by drvsetup. Gives the logged-in user (and the group " + group +
         ") access to the boxes, so the\n"
         "# user-space driver can claim them without root, and names each box: the\n"
         "# property QUARVO_FRIENDLY_NAME and the link /dev/quarvo/<product>-<serial>.\n" +
         match + ", MODE=\"0660\", GROUP=\"" + group + "\", TAG+=\"uaccess\"\n" + match +
         ", ACTION==\"add|change\", IMPORT{program}=\"" + helper + "\"\n" + match +
         ", ENV{QUARVO_LINK}==\"?*\", SYMLINK+=\"$env{QUARVO_LINK}\"\n";
}

namespace {

// One installation run: its layout, manifest and report.
class Run {
 public:
  // Only a reference to the layout is kept, so the layout must outlive the Run.
  explicit Run(const Layout& layout) : layout_(layout) {}

  Result& result() { return result_; }
  Manifest& manifest() { return manifest_; }

  void done(std::string line) { result_.done.push_back(std::move(line)); }
  void failed(std::string line) { result_.failures.push_back(std::move(line)); }

  // Creates a folder and its missing parents under the root, recording each.
  bool makeDir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // Recursing before creating puts parents ahead of children in the manifest, so the backward
    // removal meets the innermost folder first. The comparison with dir ends the recursion at "/",
    // which is its own parent. Folders that already existed are never recorded.
    if (dir.has_parent_path() && dir.parent_path() != dir && !makeDir(dir.parent_path())) return false;
    if (!fs::create_directory(dir, ec) && !fs::is_directory(dir)) {
      failed(dir.string() + ": cannot create folder: " + ec.message());
      return false;
    }
    manifest_.add(Kind::Dir, dir.string());
    return true;
  }

  // Only a finished copy is recorded. A missing source is a failure for a required file and just a
  // "skipped" line for an optional one.
  void copy(const std::string& from, const std::string& to, unsigned mode, bool required) {
    std::error_code ec;
    if (!fs::exists(from, ec)) {
      if (required) failed(from + ": missing, cannot install " + to);
      else done("skipped " + fs::path(to).filename().string() + " (not built)");
      return;
    }
    // When source and target are the same file, copying would write a file onto itself. Nothing is
    // recorded either, so a removal does not delete a file this run did not put there.
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) {
      done("in place " + to);  // an installed package runs its own step
      return;
    }
    if (!makeDir(fs::path(to).parent_path())) return;
    std::string error;
    if (!plat::files::copyFile(from, to, mode, &error)) {
      failed(error);
      return;
    }
    manifest_.add(Kind::File, to);
    done("installed " + to);
  }

  void write(const std::string& path, const std::string& content, unsigned mode) {
    if (!makeDir(fs::path(path).parent_path())) return;
    std::string error;
    if (!plat::files::replaceFile(path, content, mode, &error)) {
      failed(error);
      return;
    }
    manifest_.add(Kind::File, path);
    done("wrote " + path);
  }

  bool saveManifest() {
    // The folders are made before saving, so their own entries are already in the text that gets
    // written.
    if (!makeDir(fs::path(layout_.manifest).parent_path())) return false;
    std::string error;
    if (!manifest_.save(layout_.manifest, &error)) {
      failed(error);
      return false;
    }
    return true;
  }

 private:
  const Layout& layout_;
  Manifest manifest_;
  Result result_;
};

// Values that name files of this installation are set on every run; the
// others are defaults and keep what the user has set.
bool namesOurFile(const std::string& name) {
  // Names are matched exactly, including case. A name listed here is overwritten on a later run;
  // one left out keeps its present value.
  static const std::set<std::string> kPaths = {"Vendor", "Name", "FunctionLibrary", "ConfigApplication",
                                               "Data Link Layer", "Data Link Layer USB",
                                               "Data Link Layer RS232", "Dll", "Quarvo Modules Path"};
  return kPaths.count(name) > 0;
}

plat::reg::Value toValue(const RegValue& v) {
  return v.isDword ? plat::reg::Value::dword(v.number) : plat::reg::Value::string(v.text);
}

bool sameValue(const plat::reg::Value& a, const plat::reg::Value& b) {
  return a.type == b.type && a.data == b.data;
}

// Needs the hive folder to be set already, because both hivePath and the Key calls depend on it.
// An exception ends only the key at hand; the loop goes on with the next.
void writeKeys(Run& run, const Layout& layout) {
  using plat::reg::Key;
  using plat::reg::Root;
  if (!run.makeDir(layout.hiveDir)) return;
  const std::string hive = plat::reg::hivePath(Root::LocalMachine);
  std::error_code ec;
  // Recorded before any key, so that the backward removal reaches the hive after its keys, when it
  // can be found empty.
  if (!fs::exists(hive, ec)) run.manifest().add(Kind::Hive, hive);
  const auto keys = machineKeys(layout);
  std::set<std::string> ours;
  // Upper-cased because the wanted paths themselves mix "Software" and "SOFTWARE".
  for (const auto& k : keys) ours.insert(upper(k.path));
  for (const auto& wanted : keys) {
    try {
      // Parents that do not exist yet are ours only while they stay empty.
      for (size_t at = wanted.path.find('\\'); at != std::string::npos; at = wanted.path.find('\\', at + 1)) {
        const std::string parent = wanted.path.substr(0, at);
        // A device key is the parent of its Parameter key but is a wanted key too. It gets a Key
        // entry on its own turn; a Parent entry would make its removal depend on being empty.
        if (ours.count(upper(parent))) continue;
        if (!Key::open(Root::LocalMachine, parent)) {
          Key::create(Root::LocalMachine, parent);
          run.manifest().add(Kind::Parent, parent);
        }
      }
      const bool existed = Key::open(Root::LocalMachine, wanted.path).has_value();
      const Key key = Key::create(Root::LocalMachine, wanted.path);
      // A key counts as ours when it is new or when an earlier run recorded it. Removing such a
      // key takes its whole tree, so its values need no entries.
      const bool ownKey = !existed || run.manifest().has(Kind::Key, wanted.path);
      if (!existed) run.manifest().add(Kind::Key, wanted.path);
      for (const auto& v : wanted.values) {
        const auto want = toValue(v);
        const auto have = key.value(v.name);
        // An existing Baudrate of 57600 stays, while a FunctionLibrary that points into another
        // root is rewritten. In a key that is not ours, only values that were absent are recorded,
        // so removal leaves the overwritten ones in place.
        if (have && (sameValue(*have, want) || !namesOurFile(v.name))) continue;
        key.setValue(v.name, want);
        if (!ownKey && !have) run.manifest().add(Kind::Value, wanted.path, v.name);
      }
      run.done(std::string(existed ? "updated" : "created") + " HKEY_LOCAL_MACHINE\\" + wanted.path);
    } catch (const std::exception& e) {
      run.failed("HKEY_LOCAL_MACHINE\\" + wanted.path + ": " + e.what());
    }
  }
}

// The discovery file of every J2534 device, in the calling user's folder.
void writeDiscoveryFiles(Run& run, const Layout& layout, bool record) {
  const std::string folder = tools::passthru::defaultFolder();
  for (const auto& d : j2534Devices(layout)) {
    const tools::passthru::DeviceEntry entry{d.keyName, kVendor, d.functionLibrary, d.protocols};
    std::string error;
    if (!tools::passthru::writeDevice(entry, folder, &error)) {
      run.failed(error);
      continue;
    }
    // The folder is stored with the entry because it depends on the calling user; a removal run by
    // someone else still finds the installing user's files.
    if (record) run.manifest().add(Kind::Passthru, folder, d.keyName);
    run.done("wrote " + folder + "/" + tools::passthru::fileNameFor(d.keyName));
  }
}

struct Installed {
  const char* name;
  bool library;   // into the library folder (else the program folder)
  bool required;
};

// usbcoinst counts as a library though it is a program: the udev rule calls it from the library
// folder.
constexpr Installed kFiles[] = {
    {"passthru32.so", true, true},  {"linkusb.so", true, true},   {"linkserial.so", true, true},
    {"linknet.so", true, true},     {"libtracesink.so", true, true}, {"libquarvoreg.so", true, true},
    {"QZ2kkv1u.so", true, true},
    {"QZN4quo_.so", true, true},    {"usbcoinst", true, true},    {"drvsetup", false, true},
    {"boxsim", false, false},       {"ptprobe", false, false},    {"ptsetup", false, false},
    {"checkup", false, false},      {"blupdate", false, false},
};

}  // namespace

// Can be run again over an existing installation: old manifest entries are kept and equal ones are
// not added twice.
Result installInto(const Layout& layout, const Source& source, const std::string& group, uint16_t vendorId) {
  Run run(layout);
  std::error_code ec;
  if (!fs::is_directory(layout.root, ec)) {
    run.failed(layout.root + ": not a folder");
    return run.result();
  }
  std::string error;
  // An unreadable record stops the run before anything is written; going on would end in
  // saveManifest replacing it and losing the earlier entries.
  if (!run.manifest().load(layout.manifest, &error)) {
    run.failed(error);
    return run.result();
  }
  for (const auto& f : kFiles) {
    // The udev helper sits with the programs in a build tree.
    std::string from = (f.library ? source.libDir : source.binDir) + "/" + f.name;
    std::error_code ec;
    if (f.library && !fs::exists(from, ec) && fs::exists(source.binDir + "/" + f.name, ec))
      from = source.binDir + "/" + f.name;
    const std::string to = (f.library ? layout.libDir : layout.binDir) + "/" + f.name;
    // The name decides the mode, not the folder: usbcoinst has no ".so", so it gets 0755 in the
    // library folder, while passthru32.so gets 0644.
    const bool program = !f.library || std::string(f.name).find(".so") == std::string::npos;
    run.copy(from, to, program ? 0755 : 0644, f.required);
  }
  run.makeDir(layout.firmwareDir());
  run.write(layout.udevRule, udevRule(vendorId, group, layout.libDir + "/usbcoinst"), 0644);
  plat::reg::setHiveFolder(layout.hiveDir);
  writeKeys(run, layout);
  plat::reg::setHiveFolder({});
  writeDiscoveryFiles(run, layout, true);
  // The record is kept even after a failure, so that a removal takes away
  // what was written.
  run.saveManifest();
  return run.result();
}

Result uninstallFrom(const Layout& layout) {
  using plat::reg::Key;
  using plat::reg::Root;
  Run run(layout);
  std::string error;
  // Kept apart from run.manifest(), which starts empty and later receives only what could not be
  // removed.
  Manifest manifest;
  if (!manifest.load(layout.manifest, &error)) {
    run.failed(error);
    return run.result();
  }
  if (manifest.empty()) {
    run.done("nothing installed under " + layout.root + " (no " + layout.manifest + ")");
    return run.result();
  }
  std::error_code ec;
  // Must go before the walk: the manifest's folder was recorded last and is visited first, and it
  // can only be removed once this file is gone.
  fs::remove(layout.manifest, ec);
  plat::reg::setHiveFolder(layout.hiveDir);
  std::vector<ManifestEntry> left;  // what could not be removed stays recorded
  const auto& entries = manifest.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const ManifestEntry& e = *it;
    bool ok = true;
    try {
      switch (e.kind) {
        case Kind::Value:
          // Only the value goes, since the key was there before the installation. A key that has
          // vanished meanwhile is no error.
          if (auto key = Key::open(Root::LocalMachine, e.path)) key->removeValue(e.name);
          break;
        case Kind::Key:
          if (Key::removeTree(Root::LocalMachine, e.path)) run.done("removed HKEY_LOCAL_MACHINE\\" + e.path);
          break;
        case Kind::Parent:
          // Something else may have put keys or values below this parent since; then it stays and
          // is not reported.
          if (auto key = Key::open(Root::LocalMachine, e.path);
              key && key->subKeyNames().empty() && key->valueNames().empty())
            Key::removeTree(Root::LocalMachine, e.path);
          break;
        case Kind::Hive:
          if (auto top = Key::open(Root::LocalMachine, "");
              !top || (top->subKeyNames().empty() && top->valueNames().empty())) {
            fs::remove(e.path, ec);
            fs::remove(e.path + ".lock", ec);
            if (!ec) run.done("removed " + e.path);
          }
          break;
        case Kind::File:
          // remove returns false without an error for a file that is already gone, and that counts
          // as removed.
          if (!fs::remove(e.path, ec) && ec) {
            run.failed(e.path + ": cannot remove: " + ec.message());
            ok = false;
          } else {
            run.done("removed " + e.path);
          }
          break;
        case Kind::Passthru:
          if (!tools::passthru::removeDevice(e.name, e.path, &error)) {
            run.failed(error);
            ok = false;
          } else {
            run.done("removed the discovery file of " + e.name);
          }
          break;
        case Kind::Dir:
          // Only when empty: the user's own files keep their folder.
          if (fs::is_directory(e.path, ec) && fs::is_empty(e.path, ec)) fs::remove(e.path, ec);
          break;
      }
    } catch (const std::exception& ex) {
      run.failed(e.path + ": " + ex.what());
      ok = false;
    }
    // Inserting at the front undoes the backward walk: if C and then A fail out of A, B, C, the
    // list ends as A, C. A later removal thus still meets the entries in the right order.
    if (!ok) left.insert(left.begin(), e);
  }
  plat::reg::setHiveFolder({});
  if (!left.empty()) {
    for (const auto& e : left) run.manifest().add(e.kind, e.path, e.name);
    run.saveManifest();
  }
  return run.result();
}

// Works from the product list instead of the manifest, so it needs no recorded installation.
Result userFiles(const Layout& layout, bool remove) {
  Run run(layout);
  if (!remove) {
    writeDiscoveryFiles(run, layout, false);
    return run.result();
  }
  const std::string folder = tools::passthru::defaultFolder();
  for (const auto& d : j2534Devices(layout)) {
    std::string error;
    if (!tools::passthru::removeDevice(d.keyName, folder, &error)) run.failed(error);
    else run.done("removed the discovery file of " + d.keyName);
  }
  return run.result();
}

Result rescan(const Layout& layout, uint16_t vendorId) {
  Result r;
  // The comparison relies on Layout::under having stripped extra slashes, so "//" has become "/"
  // too.
  if (layout.root != "/") {
    r.done.push_back("rescan skipped: the root is " + layout.root + ", not the running system");
    return r;
  }
  char vid[24];
  std::snprintf(vid, sizeof vid, "idVendor=%04x", vendorId);
  std::string error;
  // The reload comes first so that the replayed events meet the new rule. The action "add" is one
  // of those the rule's IMPORT line accepts.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"udevadm", "control", "--reload"},
           {"udevadm", "trigger", "--subsystem-match=usb", std::string("--attr-match=") + vid, "--action=add"}}) {
    const int rc = plat::runProgram(argv, &error);
    if (rc != 0) {
      // A negative result puts the text from runProgram into the report; a positive one is shown
      // as a status, as in "udevadm trigger ended with status 1". Either way the remaining command
      // is not run.
      r.failures.push_back(rc < 0 ? error : argv[0] + " " + argv[1] + " ended with status " + std::to_string(rc));
      return r;
    }
  }
  r.done.push_back("rescanned the boxes (udevadm trigger)");
  return r;
}

}  // namespace install
