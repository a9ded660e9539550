/*
 * Builds the settings for one open from the struct's defaults and overrides only what the registry
 * supplies. readSettings takes the time switch from one key and the remaining values from the
 * interface key, with readMode checking each file mode against the list given for it. Order
 * matters when a read throws: values taken before that point stay, later ones keep their defaults,
 * and the error becomes a note.
 */
#include "Settings.h"

#include <algorithm>
#include <exception>

#include "platform/registry.h"

namespace qzusb {

namespace {

bool oneOf(const std::string& mode, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return mode == a; });
}

// Keeps the slash: "/opt/q/a.so" gives "/opt/q/", and a path without a slash gives an empty
// string.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A mode value: missing (or not a string) keeps the default and is noted as
// missing; a mode outside `allowed` keeps the default with a note.
void readMode(const plat::reg::Key& key, const char* name, std::initializer_list<const char*> allowed,
              std::string* mode, Settings* s) {
  auto v = key.getString(name);
  if (!v) {
    s->missing.push_back(name);
    return;
  }
  // Cut to 10 characters before the check, which also bounds the text that can reach the note.
  const std::string value = v->substr(0, 10);
  if (oneOf(value, allowed)) {
    *mode = value;
  } else {
    s->notes.push_back(std::string("registry ") + name + " '" + value + "' is not allowed here, using '" + *mode + "'");
  }
}

}  // namespace

Settings readSettings(const std::string& libraryFolder) {
  Settings s;
  s.home = libraryFolder;
  if (!s.home.empty() && s.home.back() != '/') s.home += '/';
  try {
    if (auto quzar = plat::reg::Key::open(plat::reg::Root::LocalMachine, kQuzarKey)) {
      if (auto t = quzar->getDword("Debug Time")) s.timePrefix = *t != 0;
    }
    auto key = plat::reg::Key::open(plat::reg::Root::LocalMachine, kInterfaceKey);
    // Without the interface key nothing is listed as missing; only the time switch and
    // libraryFolder have taken effect by then.
    if (!key) return s;
    if (auto dll = key->getString("Dll"); dll && !dll->empty()) s.home = folderOf(dll->substr(0, 260));
    if (auto f = key->getDword("FilterOutTxFlowState")) s.filterFlowStatus = *f != 0;
    if (auto n = key->getString("ShortFirmwareName")) s.shortFirmwareName = n->substr(0, 16);
    if (auto l = key->getDword("_ListFiles")) s.listFiles = *l != 0;
    if (!key->getDword("_WinVer")) s.missing.push_back("_WinVer");
    if (!key->getDword("_MsgBox")) s.missing.push_back("_MsgBox");
    readMode(*key, "_fopen_s 1", {"r", "rt", "rb"}, &s.modeProbe, &s);
    readMode(*key, "_fopen_s 2", {"w", "wt", "wb"}, &s.modeCreate, &s);
    readMode(*key, "_fopen_s hexfile", {"r", "rt", "rb"}, &s.modeHexFile, &s);
  } catch (const std::exception& e) {
    s.notes.push_back(std::string("registry: ") + e.what());
  }
  return s;
}

}  // namespace qzusb
