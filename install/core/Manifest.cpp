/*
 * Keeps the installation record in memory as an ordered list and converts it to and from
 * tab-separated text lines. Order is preserved both ways, because the removal depends on walking
 * it backwards.
 */
#include "Manifest.h"

#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace install {

namespace {

struct KindName {
  ManifestEntry::Kind kind;
  const char* text;
};
// Both directions use this table, so each Kind needs a row: without one, save would write a line
// that load rejects. Changing a text makes existing records unreadable.
constexpr KindName kKinds[] = {
    {ManifestEntry::Kind::Dir, "dir"},       {ManifestEntry::Kind::File, "file"},
    {ManifestEntry::Kind::Hive, "hive"},     {ManifestEntry::Kind::Key, "key"},
    {ManifestEntry::Kind::Parent, "parent"}, {ManifestEntry::Kind::Value, "value"},
    {ManifestEntry::Kind::Passthru, "passthru"},
};

}  // namespace

// Replaces the present entries. After a failure the lines before the bad one remain in the list,
// so callers should not use it then.
bool Manifest::load(const std::string& file, std::string* error) {
  entries_.clear();
  std::ifstream in(file);
  if (!in) return true;  // nothing recorded yet
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    const std::string kind = line.substr(0, tab);
    const KindName* k = nullptr;
    for (const auto& entry : kKinds)
      if (kind == entry.text) k = &entry;
    if (!k || tab == std::string::npos) {
      if (error) *error = file + ":" + std::to_string(number) + ": unknown entry";
      return false;
    }
    std::string rest = line.substr(tab + 1), name;
    if (k->kind == ManifestEntry::Kind::Value || k->kind == ManifestEntry::Kind::Passthru) {
      // The first tab after the key path splits path and name: "value\tSoftware\\X\tComPort" gives
      // "Software\\X" and "ComPort". Further tabs would stay in the name.
      const size_t second = rest.find('\t');
      if (second == std::string::npos) {
        if (error) *error = file + ":" + std::to_string(number) + ": value without a name";
        return false;
      }
      name = rest.substr(second + 1);
      rest.resize(second);
    }
    entries_.push_back({k->kind, rest, name});
  }
  // A normal end of file does not set bad; only a real read error does.
  if (in.bad()) {
    if (error) *error = file + ": cannot read";
    return false;
  }
  return true;
}

bool Manifest::save(const std::string& file, std::string* error) const {
  std::ostringstream out;
  for (const auto& e : entries_) {
    for (const auto& k : kKinds)
      if (k.kind == e.kind) out << k.text;
    out << '\t' << e.path;
    if (e.kind == ManifestEntry::Kind::Value || e.kind == ManifestEntry::Kind::Passthru) out << '\t' << e.name;
    out << '\n';
  }
  return plat::files::replaceFile(file, out.str(), 0644, error);
}

void Manifest::add(ManifestEntry::Kind kind, const std::string& path, const std::string& name) {
  // The first position of an entry is kept when it is added again, so repeated installations do
  // not disturb the removal order.
  if (!has(kind, path, name)) entries_.push_back({kind, path, name});
}

bool Manifest::has(ManifestEntry::Kind kind, const std::string& path, const std::string& name) const {
  for (const auto& e : entries_)
    if (e.kind == kind && e.path == path && e.name == name) return true;
  return false;
}

}  // namespace install
