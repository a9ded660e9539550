/*
 * Keeps one JSON file per J2534 device in a folder, with the file name derived from the device
 * name. Writing and removing first read the file already there and compare its stored name,
 * because different device names can lead to the same file name. Writing also carries over members
 * it does not produce itself, as their source text. Reading a folder collects the entries that
 * parse and reports the others as errors.
 */
#include "tools/PassthruJson.h"

#include <algorithm>
#include <filesystem>

#include "JsonMembers.h"
#include "platform/files.h"
#include "tools/Json.h"

namespace tools::passthru {
namespace {

constexpr const char* kName = "NAME";
constexpr const char* kVendor = "VENDOR";
constexpr const char* kFunctionLib = "FUNCTION_LIB";

// Picks the members writeDevice() produces itself; an old member with such a key is dropped, or
// the key would appear twice in the new file.
bool isOurKey(std::string_view key, const DeviceEntry& entry) {
  if (key == kName || key == kVendor || key == kFunctionLib) return true;
  if (std::find(kProtocolKeys.begin(), kProtocolKeys.end(), key) != kProtocolKeys.end()) return true;
  return entry.supports(key);
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// '+' and '_' are kept so that "Relay+ KV" and "Relay KV" get files of their own.
bool isKept(char c) { return isAsciiAlnum(c) || c == '+' || c == '_'; }

// Returns nullopt both for a file that cannot be read and for one that does not parse; callers
// that treat an absent file as normal tell it apart through *missing.
std::optional<std::vector<json::Member>> readMembers(const std::string& path, std::string* error,
                                                     bool* missing) {
  auto text = plat::files::readFile(path, kMaxFileBytes, error, missing);
  if (!text) return std::nullopt;
  std::string why;
  auto members = json::parseObject(*text, &why);
  if (!members && error) *error = path + ": " + why;
  return members;
}

// The entry a file's members describe; the last of duplicate members counts.
std::optional<DeviceEntry> entryOf(const std::vector<json::Member>& members, const std::string& path,
                                   std::string* error) {
  DeviceEntry entry;
  bool haveName = false, haveLib = false;
  std::vector<std::pair<std::string, bool>> flags;
  for (const auto& m : members) {
    if (m.key == kName && m.text) {
      entry.name = *m.text;
      haveName = true;
    } else if (m.key == kVendor && m.text) {
      entry.vendor = *m.text;
    } else if (m.key == kFunctionLib && m.text) {
      entry.functionLib = *m.text;
      haveLib = true;
    } else if (m.flag) {
      auto it = std::find_if(flags.begin(), flags.end(), [&](const auto& f) { return f.first == m.key; });
      // A repeated flag keeps its first position but takes the latest value, so "CAN": true
      // followed by "CAN": false ends up off. That is why protocols are gathered only after the
      // loop.
      if (it == flags.end()) flags.emplace_back(m.key, *m.flag);
      else it->second = *m.flag;
    }
  }
  // A missing vendor is accepted when reading, although writeDevice() insists on one.
  if (!haveName || !haveLib) {
    if (error) *error = path + ": no " + (haveName ? "FUNCTION_LIB" : "NAME") + " text";
    return std::nullopt;
  }
  for (const auto& [key, on] : flags) {
    if (on) entry.protocols.push_back(key);
  }
  return entry;
}

}  // namespace

bool DeviceEntry::supports(std::string_view protocol) const {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

std::string defaultFolder() { return plat::files::homeDir() + "/.passthru"; }

std::string fileNameFor(std::string_view deviceName) {
  if (std::none_of(deviceName.begin(), deviceName.end(), isAsciiAlnum)) return {};
  std::string stem;
  bool gap = false;
  for (char c : deviceName) {
    if (isKept(c)) {
      // A run of other characters becomes one hyphen, and only between kept ones: " Relay+ KV (2)"
      // gives "relay+-kv-2.json", with the leading blank and the closing bracket leaving no trace.
      if (gap && !stem.empty()) stem += '-';
      gap = false;
      // Lower-casing makes "Relay" and "RELAY" share a file; the stored name then decides whose it
      // is.
      stem += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      gap = true;
    }
  }
  return stem.empty() ? std::string() : stem + ".json";
}

bool writeDevice(const DeviceEntry& entry, const std::string& folder, std::string* error) {
  const std::string file = fileNameFor(entry.name);
  if (file.empty()) {
    if (error) *error = "device name '" + entry.name + "' has no letters or digits";
    return false;
  }
  if (entry.vendor.empty()) {
    if (error) *error = "no vendor for device '" + entry.name + "'";
    return false;
  }
  if (entry.functionLib.empty() || entry.functionLib.front() != '/') {
    if (error) *error = "FUNCTION_LIB '" + entry.functionLib + "' is not an absolute path";
    return false;
  }
  const std::string path = folder + "/" + file;
  bool missing = false;
  std::string readError;
  std::vector<json::Member> kept;
  // The old file is read before anything is written. One that parses but lacks NAME or
  // FUNCTION_LIB is taken over with its foreign members kept; one that exists but cannot be read
  // or parsed is refused, since its members would be lost.
  if (auto members = readMembers(path, &readError, &missing)) {
    auto existing = entryOf(*members, path, nullptr);
    if (existing && existing->name != entry.name) {
      if (error) *error = path + ": belongs to device '" + existing->name + "'; not replaced";
      return false;
    }
    for (auto& m : *members) {
      if (!isOurKey(m.key, entry)) kept.push_back(std::move(m));
    }
  } else if (!missing) {
    if (error) *error = readError + "; not replaced";
    return false;
  }

  std::string text = "{\n";
  auto line = [&text](std::string_view key, const std::string& value) {
    // The text starts as the two characters "{\n", so a longer one already holds a member and
    // needs a comma first.
    if (text.size() > 2) text += ",\n";
    text += "    " + jsonQuote(key) + ": " + value;
  };
  line(kName, jsonQuote(entry.name));
  line(kVendor, jsonQuote(entry.vendor));
  line(kFunctionLib, jsonQuote(entry.functionLib));
  for (std::string_view key : kProtocolKeys) line(key, entry.supports(key) ? "true" : "false");
  for (const auto& p : entry.protocols) {
    // Protocols outside the fixed list are written only when supported, while the fixed ones above
    // appear as true or false.
    if (std::find(kProtocolKeys.begin(), kProtocolKeys.end(), p) == kProtocolKeys.end()) line(p, "true");
  }
  for (const auto& m : kept) line(m.key, m.raw);
  text += "\n}\n";

  // Reached only after every refusal above, so a rejected entry changes nothing on disk.
  if (!plat::files::makeFolders(folder, 0755, error)) return false;
  return plat::files::replaceFile(path, text, 0644, error);
}

std::optional<DeviceEntry> readDevice(const std::string& path, std::string* error) {
  auto members = readMembers(path, error, nullptr);
  if (!members) return std::nullopt;
  return entryOf(*members, path, error);
}

std::vector<DeviceEntry> readFolder(const std::string& folder, std::vector<std::string>* errors) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a folder that cannot be opened gives
  // an empty result and adds nothing to *errors.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".json" && p.filename().string().front() != '.') paths.push_back(p.string());
  }
  // Directory order is unspecified; sorting makes the order of the entries repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<DeviceEntry> entries;
  for (const auto& path : paths) {
    std::string error;
    if (auto entry = readDevice(path, &error)) {
      entries.push_back(std::move(*entry));
    } else if (errors) {
      errors->push_back(error);
    }
  }
  return entries;
}

bool removeDevice(std::string_view name, const std::string& folder, std::string* error) {
  const std::string file = fileNameFor(name);
  // writeDevice() refuses such a name, so there is no file to remove and that counts as success.
  if (file.empty()) return true;
  const std::string path = folder + "/" + file;
  bool missing = false;
  std::string readError;
  auto members = readMembers(path, &readError, &missing);
  if (missing) return true;
  if (members) {
    auto existing = entryOf(*members, path, nullptr);
    if (existing && existing->name != name) {
      if (error) *error = path + ": belongs to device '" + existing->name + "'; not removed";
      return false;
    }
  }
  // Ours, or a broken file under our device's file name.
  return plat::files::removeFile(path, error);
}

}  // namespace tools::passthru
