/*
 * Turns a device's registry key into a filled SerialSettings, with every failure on the way raised
 * as a link error that carries the missing name or path as detail. Values come from the key's
 * "Parameter" sub-key: the required ones raise when absent, the others fall back to defaults. File
 * names then pass through resolveFilePath, which compares their folder with libraryFolder. A port
 * selector is applied last, on top of the registry's values. The write path sets a single flag in
 * the same sub-key, and the next read picks it up.
 */
#include "SerialSettings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "link/ErrorCodes.h"
#include "link/ErrorException.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace linkserial {
namespace {

using plat::reg::Key;
using plat::reg::Root;
namespace code = linklayer::code;

constexpr const char* kMissingValue = "RegQueryValueEx() --> RegQueryValueEx() failed";
constexpr size_t kMaxPath = 260;

// Gives nullopt both for an absent value and for one that has no text form. Text ends at its first
// NUL, so a stored terminator never reaches a path, and is cut to 259 characters, leaving room for
// a terminator within kMaxPath.
std::optional<std::string> readText(const Key& key, const char* name) {
  auto value = key.value(name);
  if (!value) return std::nullopt;
  auto text = value->asString();
  if (!text) return std::nullopt;
  if (auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  if (text->size() >= kMaxPath) text->resize(kMaxPath - 1);
  return text;
}

std::string requiredText(const Key& key, const char* name) {
  auto text = readText(key, name);
  if (!text) LINK_THROW(code::kRegistryValue, kMissingValue, name);
  return *text;
}

uint32_t requiredNumber(const Key& key, const char* name) {
  auto v = key.getDword(name);
  if (!v) LINK_THROW(code::kRegistryValue, kMissingValue, name);
  return *v;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string libraryFolder() {
  // The function's own address makes modulePath look up the module holding this code, not the
  // program that loaded it.
  std::string self = plat::modulePath(reinterpret_cast<const void*>(&libraryFolder));
  const size_t cut = self.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : self.substr(0, cut + 1);
}

// Takes the library's folder only when it is a direct "+" child of the configured one. With value
// "C:\fw\boot.hex" and folder "C:\fw\+set\", rest is "+set\", its one separator is the trailing
// one, and the result is "C:\fw\+set\boot.hex". A deeper folder such as "C:\fw\+set\x\" has two
// separators, so the configured path stays. The folder must end in a separator, as libraryFolder
// supplies it.
std::string resolveFilePath(const std::string& value, const std::string& folder) {
  const size_t cut = value.find_last_of("/\\");
  const std::string dir = cut == std::string::npos ? std::string() : value.substr(0, cut + 1);
  const std::string file = cut == std::string::npos ? value : value.substr(cut + 1);
  // Folders compare without regard to case; the path keeps its case, since
  // the file system here tells cases apart.
  const std::string d = lower(dir), o = lower(folder);
  if (!dir.empty() && o.size() >= d.size() && o != d && o.compare(0, d.size(), d) == 0) {
    const std::string rest = o.substr(d.size());
    const auto separators = std::count_if(rest.begin(), rest.end(), isSeparator);
    if (separators == 1 && rest[0] == '+') return folder + file;
  }
  return dir + file;
}

SerialSettings readSerialSettings(const char* keyPath, const char* selector) {
  const std::string path = keyPath ? keyPath : "";
  SerialSettings s;
  try {
    auto device = Key::open(Root::LocalMachine, path);
    if (!device) LINK_THROW(code::kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", path);
    auto p = device->openSub("Parameter");
    if (!p) LINK_THROW(code::kRegistryKey, "RegQueryValueEx() --> RegOpenKeyEx() failed", "Parameter");

    s.comPort = requiredNumber(*p, "ComPort");
    s.baudrate = requiredNumber(*p, "Baudrate");
    const std::string folder = libraryFolder();
    s.bootFile1 = resolveFilePath(requiredText(*p, "BootFile1"), folder);
    s.bootFile2 = resolveFilePath(requiredText(*p, "BootFile2"), folder);
    s.firmware = resolveFilePath(requiredText(*p, "Firmware"), folder);
    s.resetType = requiredNumber(*p, "ResetType");
    s.reloadFirmware = p->getDword("ReloadFirmware").value_or(0) == 1;
    s.useFlash = p->getDword("UseFlash").value_or(0);
    s.bootBlockSize = p->getDword("BootBlockSize").value_or(230);
    // An oversized value falls back to the default and is not clamped: 240 stays 240, but 241
    // becomes 230.
    if (s.bootBlockSize > 240) s.bootBlockSize = 230;
    s.bootWait = p->getDword("BootWait").value_or(20);
    s.setCommStateWait = p->getDword("SetCommStateWait").value_or(0);
    s.lifeSignTimeout = p->getDword("LifeSignTimeout").value_or(3000);
    s.readIntervalTimeout = p->getDword("ReadIntervalTimeout").value_or(20);
    // Has to follow the read of UseFlash, since the file name is required only when that is not 0.
    if (s.useFlash != 0) s.flashBootFile = resolveFilePath(requiredText(*p, "FlashBootFile"), folder);
    s.threadRead = static_cast<int32_t>(p->getDword("ThreadRead").value_or(0));
    s.threadWrite = static_cast<int32_t>(p->getDword("ThreadWrite").value_or(0));
    s.threadProtocolWrite = static_cast<int32_t>(p->getDword("ThreadProtocolWrite").value_or(0));
  } catch (const plat::reg::RegistryError& e) {
    LINK_THROW(code::kRegistryKey, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", e.what());
  }

  // Runs after the registry read, so ComPort must exist even when a selector replaces it.
  if (selector != nullptr && *selector != '\0') {
    uint32_t port = 0;
    bool ok = true;
    for (const char* c = selector; *c; ++c) {
      // The bound is tested before the multiplication, so port can't exceed 1,000,009 and never
      // wraps.
      if (*c < '0' || *c > '9' || port > 100000) {
        ok = false;
        break;
      }
      port = port * 10 + static_cast<uint32_t>(*c - '0');
    }
    if (!ok || port == 0) {
      LINK_THROW(code::kOpenDevice, "StartCommunication() --> CreateFile() failed", "m_hPort");
    }
    s.comPort = port;
  }
  return s;
}

// Once this has run, readSerialSettings on the same key sees a non-zero UseFlash and therefore
// demands FlashBootFile.
void writeUseFlashKey(const std::string& keyPath) {
  if (keyPath.empty()) return;
  try {
    auto device = Key::open(Root::LocalMachine, keyPath);
    if (!device) LINK_THROW(code::kRegistryKey, "WriteUseFlashKey() --> RegOpenKeyEx() failed", keyPath);
    auto p = device->openSub("Parameter");
    if (!p) LINK_THROW(code::kRegistryKey, "WriteUseFlashKey(() --> RegOpenKeyEx() failed", "Parameter");
    p->setDword("UseFlash", 1);
  } catch (const plat::reg::RegistryError& e) {
    LINK_THROW(code::kRegistryKey, "WriteUseFlashKey(() --> RegSetValueEx() failed", e.what());
  }
}

}  // namespace linkserial
