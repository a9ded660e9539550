// The record of what one installation wrote under its root, so that the
// removal takes away exactly that: one line per item, "<kind>\t<path>" or
// "value\t<key>\t<name>", in the order they were made.
#pragma once

#include <string>
#include <vector>

namespace install {

struct ManifestEntry {
  enum class Kind {
    Dir,     // a folder the installation created (removed when empty)
    File,    // a file it wrote
    Hive,    // the hive file it created (removed when no key is left)
    Key,     // a registry key it created, with everything below it
    Parent,  // a key created as a parent only (removed when empty)
    Value,   // a value it added to a key that existed before
    Passthru,  // a J2534 discovery file: folder and device name
  };
  Kind kind;
  std::string path;  // file, folder or key path
  std::string name;  // Value: the value's name; Passthru: the device's name
};

class Manifest {
 public:
  // Reads the file; a missing file is an empty manifest. false with *error
  // when it exists but cannot be read or has a line it does not know.
  bool load(const std::string& file, std::string* error);
  // Writes the file atomically (creating nothing above its folder).
  bool save(const std::string& file, std::string* error) const;

  // Adds an entry unless an equal one is recorded.
  void add(ManifestEntry::Kind kind, const std::string& path, const std::string& name = {});
  bool has(ManifestEntry::Kind kind, const std::string& path, const std::string& name = {}) const;
  const std::vector<ManifestEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<ManifestEntry> entries_;
};

}  // namespace install
