/*
 * Reads and writes the tool's stored values in the machine-wide registry, opening the key afresh
 * for each call so that no handle is held between calls. Reads go through dword() or text(), which
 * turn a missing key or an exception into nullopt, while the two store methods turn the same cases
 * into false.
 */
#include "Settings.h"

#include "platform/registry.h"

namespace blupdate {

namespace {

std::optional<plat::reg::Key> key() {
  try {
    return plat::reg::Key::open(plat::reg::Root::LocalMachine, kSettingsKey);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<uint32_t> dword(const char* name) {
  try {
    auto k = key();
    return k ? k->getDword(name) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// An empty string also reads as missing, so callers need no test of their own for it.
std::optional<std::string> text(const char* name) {
  try {
    auto k = key();
    if (!k) return std::nullopt;
    auto v = k->getString(name);
    // A path longer than the value's room was never written by this tool.
    if (v && (v->empty() || v->size() >= kMaxPath)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// A missing C3 counts as 0, which keeps protected boxes refused.
uint32_t Settings::c3() const { return dword("C3").value_or(0); }
std::optional<std::string> Settings::bootImagePath() const { return text("Firmware Bootloader"); }
std::optional<std::string> Settings::selectedFile() const { return text("Firmware Selected"); }
std::optional<uint32_t> Settings::comPort() const { return dword("Comport"); }
std::optional<uint32_t> Settings::interface() const { return dword("Interface"); }

bool Settings::storeSelectedFile(const std::string& path) const {
  // The same bounds as in text(): 259 bytes are stored, 260 are not.
  if (path.empty() || path.size() >= kMaxPath) return false;
  try {
    auto k = key();
    if (!k) return false;
    k->setString("Firmware Selected", path);
    return true;
  } catch (...) {
    return false;
  }
}

bool Settings::storeInterface(Interface i) const {
  try {
    auto k = key();
    if (!k) return false;
    k->setDword("Interface", static_cast<uint32_t>(i));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace blupdate
