// The text form of one registry hive: the ".reg" export format, version 5
// ("Windows Registry Editor Version 5.00"). Portable: no operating-system
// calls, so the parser can be fuzzed on its own.
//
// Reading accepts UTF-8 (with or without BOM) and UTF-16LE with BOM, CRLF or
// LF line ends, ';' comment lines, hex lines continued with a trailing
// backslash, and the import forms "[-Key]" (removes the key and its sub-keys
// parsed so far) and "Name"=- (removes the value). Writing keeps the encoding
// and line ends of the file it was read from (UTF-16LE is always written with
// BOM and CRLF); a new hive is UTF-8 without BOM with LF. Values that were not
// changed are written back with their original text, comments stay in front
// of the key or value that followed them; blank lines are normalised.
//
// Paths are relative to the hive's root ("Software\\Vendor\\Key"; "" is the
// root itself). Names compare without regard to ASCII case and keep their
// case. Sections without values still make their parent keys exist.
//
// Parsing takes time and memory linear in the file's size: keys are indexed
// in a tree of their names. A hive may hold at most kMaxHiveBytes of text,
// keys nested at most kMaxKeyDepth deep and values of at most kMaxValueBytes;
// beyond that the parse fails naming the file and the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/registry.h"

namespace plat::reg {

inline constexpr size_t kMaxHiveBytes = 16u << 20;
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueBytes = 1u << 20;

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view rootName(Root root);

class Hive {
 public:
  enum class Encoding { Utf8, Utf8Bom, Utf16Le };

  explicit Hive(Root root) : root_(root) {}

  // Parses a whole file. An empty input is an empty hive. Throws RegistryError
  // (fileName, line, reason) on anything it cannot read exactly.
  static Hive parse(std::string_view bytes, const std::string& fileName, Root root);
  // The file bytes, in the encoding the hive was read with.
  std::string serialize() const;

  bool keyExists(std::string_view path) const;
  std::vector<std::string> subKeyNames(std::string_view path) const;
  std::vector<std::string> valueNames(std::string_view path) const;  // empty when no key
  const Value* findValue(std::string_view path, std::string_view name) const;

  // The changes return true when the hive changed. Invalid paths or names
  // (empty path component; CR, LF or NUL; Sz text that is not UTF-8) throw
  // std::invalid_argument and change nothing.
  bool createKey(std::string_view path);                       // with parents
  bool removeTree(std::string_view path);                      // false when missing
  bool setValue(std::string_view path, std::string_view name, Value v);  // creates the key
  bool removeValue(std::string_view path, std::string_view name);

  // Drops the remembered source text so serialize() writes every value in the
  // canonical form (used to check that the writer and parser agree).
  void forgetSourceText();
  // Same keys (explicit sections), values, names, types and data; comments,
  // source text and encoding do not count.
  bool sameContent(const Hive& other) const;

  Encoding encoding() const { return encoding_; }
  bool crlf() const { return crlf_; }

 private:
  struct ValueEntry {
    std::string name;  // "" is the default value "@"
    Value value;
    std::vector<std::string> comments;  // comment lines before it
    std::vector<std::string> source;    // original lines; empty once changed
  };
  struct KeyEntry {
    std::string path;                   // original case; "" for the root
    std::string folded;                 // path in lower case
    std::vector<std::string> comments;  // comment lines before the section
    std::string sourceHeader;           // original "[...]" line, if any
    std::vector<ValueEntry> values;
    std::unordered_map<std::string, size_t> valueIndex;  // folded name -> index
    bool removed = false;               // dropped by a "[-Key]" while parsing
  };
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);
  // One key name in the index: a key with a section (entry) or one that
  // exists because a section below it does. Children keep the order in which
  // the file first names them.
  struct Node {
    std::string name;  // original case, as first named
    size_t entry = kNoEntry;
    std::vector<Node> children;
    std::unordered_map<std::string, size_t> childIndex;  // folded name -> index
  };

  KeyEntry* findKey(std::string_view path);
  const KeyEntry* findKey(std::string_view path) const;
  const Node* findNode(std::string_view path) const;
  // The node of the key named by the parts (original case), made as needed.
  Node& nodeFor(const std::vector<std::string_view>& parts);
  KeyEntry& ensureKey(const std::vector<std::string_view>& parts);
  size_t insertPosition(std::string_view parentFolded) const;
  void rebuildIndex();
  void removeSubtree(const std::string& folded);
  void writeKey(std::string& out, const KeyEntry& key) const;

  friend class HiveParser;

  Root root_;
  Encoding encoding_ = Encoding::Utf8;
  bool crlf_ = false;
  std::vector<KeyEntry> keys_;  // file order
  Node tree_;                   // the root key
  std::vector<std::string> trailingComments_;
};

}  // namespace plat::reg
