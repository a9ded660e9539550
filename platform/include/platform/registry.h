// Registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER kept as text hives in the
// ".reg" export format ("Windows Registry Editor Version 5.00").
//
// Hive files: $QUARVO_REGISTRY_DIR/machine.reg and user.reg; without the
// variable /etc/quarvo/machine.reg and ${XDG_CONFIG_HOME:-~/.config}/quarvo/user.reg.
// The variable is read on every call, so a test can point at its own folder.
//
// A read parses the hive under a shared file lock only when its file changed
// since the last parse in this process (a missing file is an empty hive; the
// registry is one shared library, libquarvoreg.so, so every module of a
// process shares the parsed copy);
// every change takes an exclusive lock, re-reads, applies the change, writes
// a new file and renames it over the old one. Hives are bounded (size, key
// depth, value size: see common/regfile.h); beyond the bounds a read fails
// with RegistryError naming the file and line. Key and value
// names compare without regard to case and keep the case they were created
// with. Paths use backslashes ("Software\\PassThruSupport.04.04\\Dev").
// A hive that does not parse throws RegistryError naming file and line and is
// never written over.
//
// Errors: RegistryError for a hive that does not parse (line() > 0, what()
// "<path>:<line>: <reason>") and for a hive file or folder that cannot be
// read or written (line() == 0, what() "<path>: <reason>"). A path with an
// empty key name, a name with a line break or NUL, or Sz text that is not
// UTF-8 throws std::invalid_argument before anything is written. Setting a
// value that equals the stored one, or creating a key that exists, leaves
// the file untouched. A missing folder or file reads as an empty hive.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat::reg {

enum class Root { LocalMachine, CurrentUser };

// Value types with their Windows numbers.
enum class Type : uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7 };

struct Value {
  Type type = Type::None;
  // Sz: the text in UTF-8 without terminator. Dword: 4 bytes little endian.
  // Binary, ExpandSz, MultiSz and every other hex(n) type: the bytes as
  // stored (ExpandSz/MultiSz in UTF-16LE with terminators), kept intact.
  std::vector<uint8_t> data;
  // The n of hex(n); equals the enum for known types. When writing, 0 means
  // "take it from type".
  uint32_t rawType = 0;

  static Value string(std::string_view text);
  static Value dword(uint32_t v);
  static Value binary(std::vector<uint8_t> bytes);
  std::optional<std::string> asString() const;  // Sz, ExpandSz (UTF-8)
  std::optional<uint32_t> asDword() const;
};

class RegistryError : public std::runtime_error {
 public:
  RegistryError(const std::string& file, int line, const std::string& what);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

// A handle on a key path. Holding a Key does not lock anything; every
// operation reads or changes the hive file as a whole (see above).
class Key {
 public:
  // Opens an existing key; nullopt when it does not exist.
  static std::optional<Key> open(Root root, std::string_view path);
  // Opens a key, creating it and missing parents.
  static Key create(Root root, std::string_view path);
  // Removes a key with all its sub-keys; false when it did not exist.
  static bool removeTree(Root root, std::string_view path);

  std::optional<Key> openSub(std::string_view name) const;
  Key createSub(std::string_view name) const;

  // Names of the direct sub-keys and of the values, in stored order.
  std::vector<std::string> subKeyNames() const;
  std::vector<std::string> valueNames() const;

  std::optional<Value> value(std::string_view name) const;
  std::optional<std::string> getString(std::string_view name) const;  // Sz/ExpandSz only
  std::optional<uint32_t> getDword(std::string_view name) const;      // Dword only

  // The setters create the key (again) when it does not exist.
  void setValue(std::string_view name, const Value& v) const;
  void setString(std::string_view name, std::string_view text) const;
  void setDword(std::string_view name, uint32_t v) const;
  void setBinary(std::string_view name, std::vector<uint8_t> bytes) const;
  bool removeValue(std::string_view name) const;  // false when missing

  Root root() const { return root_; }
  const std::string& path() const { return path_; }

 private:
  Key(Root root, std::string path) : root_(root), path_(std::move(path)) {}
  Root root_;
  std::string path_;
};

// The file that holds a hive under the current environment.
std::string hivePath(Root root);

// Process-wide: when not empty, both hives live in this folder, ahead of
// QUARVO_REGISTRY_DIR and the defaults (a program that installs into another
// root writes that root's hives). Empty restores the usual lookup.
void setHiveFolder(std::string folder);

// How many times this process has parsed a hive file. A hive is parsed once
// per change of its file (device, inode, size, modification and change
// times); reads in between use the parsed copy.
uint64_t hiveParses();

}  // namespace plat::reg
