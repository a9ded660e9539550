/*
 * Turns registry export text into an editable tree of keys and values, and writes it back with the
 * source spelling of whatever was not changed. Parsing decodes the bytes to UTF-8, cuts them into
 * lines and walks these, attaching collected comment lines to the key or value that follows. A
 * hive keeps its keys in file order and beside them a tree index that refers to them by position,
 * so a step that inserts or erases keys has to rebuild the index before the next lookup. Key and
 * value names are matched in folded form but stored as spelled. Changing a value drops its source
 * lines, and serializing then formats it afresh.
 */
#include "common/regfile.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace plat::reg {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Hex data lines are wrapped like the Windows export does: after a byte
// whose comma brings the line to this many characters, "\" and a new line
// indented by two spaces follow.
constexpr size_t kHexWrapColumn = 77;

// ---- text helpers ---------------------------------------------------------

char foldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so the length
// stays the same, and names that differ in the case of a non-ASCII letter count as different
// names.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldChar(c);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// Only s is folded, so lowerPrefix has to be given in lower case; an upper-case letter in it could
// not match.
bool startsWithFolded(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (foldChar(s[i]) != lowerPrefix[i]) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1..maxDigits hex digits making up all of s.
std::optional<uint32_t> parseHex(std::string_view s, size_t maxDigits) {
  // The digit limit also protects the shift below: eight digits just fill 32 bits, a ninth would
  // push the first one out.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Length in code points (for the wrap column of hex lines).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once
  // whatever its byte length.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// ---- Unicode --------------------------------------------------------------

// Returns the length of the UTF-8 sequence at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t* cpOut) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    if (cpOut) *cpOut = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // is invalid and not read past the end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. The bytes C0 80, for example,
  // decode to 0, which is below 0x80 for two bytes, and are refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cpOut) *cpOut = cp;
  return len;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Expects a code point that was already checked; surrogates and values above U+10FFFF are not
// refused here.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-16LE; nullopt on an odd length or an unpaired surrogate.
// *badUnit receives the index of the first bad unit.
std::optional<std::string> utf16ToUtf8(const uint8_t* p, size_t n, size_t* badUnit = nullptr) {
  // With an odd length, the half unit at the end is the one reported as bad: five bytes give index
  // 2.
  if (n % 2 != 0) {
    if (badUnit) *badUnit = n / 2;
    return std::nullopt;
  }
  std::string out;
  out.reserve(n / 2);
  const size_t units = n / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    // A high surrogate takes the following low one with it. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600, and the extra ++i skips the second half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate on its own and by a high one that has no low one after it,
    // including at the end of the data.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (badUnit) *badUnit = i;
      return std::nullopt;
    }
    appendUtf8(out, u);
  }
  return out;
}

// Encodes valid UTF-8 as UTF-16LE bytes appended to out.
template <typename Out>
void utf8ToUtf16(std::string_view s, Out& out) {
  const auto put = [&](uint32_t u) {
    out.push_back(static_cast<typename Out::value_type>(u & 0xFF));
    out.push_back(static_cast<typename Out::value_type>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    // The replacement character stays in place when the sequence is invalid, because cp is only
    // written on success. The loop then advances by one byte, so it ends even on text that is not
    // valid UTF-8.
    uint32_t cp = 0xFFFD;
    size_t n = utf8SequenceLength(s, i, &cp);
    i += n ? n : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
}

// REG_SZ stored as hex(1): UTF-16LE, normally with one terminating NUL.
std::optional<std::string> szFromUtf16(const std::vector<uint8_t>& data) {
  size_t n = data.size();
  // Removes one terminator at most; further NULs stay part of the text. The length must be even,
  // as otherwise the two last zero bytes would not form one unit.
  if (n >= 2 && n % 2 == 0 && data[n - 2] == 0 && data[n - 1] == 0) n -= 2;
  return utf16ToUtf8(data.data(), n);
}

// A text that the quoted form cannot carry goes out as hex(1).
bool needsHexForm(std::string_view text) {
  // The length 3 is given explicitly because the literal contains a NUL, at which a view built
  // from the bare pointer would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Unlike a text value, a name has no hex form to fall back on. A line break in it would split the
// line in the written file, and a NUL would make the parser refuse that file.
void checkName(std::string_view name, const char* what) {
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " contains a line break or NUL");
  if (!validUtf8(name)) throw std::invalid_argument(std::string(what) + " is not UTF-8");
}

// Splits an API path into its components. Leading and trailing backslashes
// are ignored; an empty component inside is an error.
std::vector<std::string_view> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  // An empty path, or one made of backslashes only, names the root key and has no components.
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t pos = path.find('\\', start);
    std::string_view part = path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (part.empty()) throw std::invalid_argument("registry path has an empty key name");
    checkName(part, "key name");
    parts.push_back(part);
    if (parts.size() > kMaxKeyDepth)
      throw std::invalid_argument("registry path nested deeper than " + std::to_string(kMaxKeyDepth) + " keys");
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The components of a stored (already checked) path; none for the root.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into path, so the string behind it must outlive them. Nothing is checked
  // here; callers pass paths that are already valid or check the parts themselves.
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  for (size_t start = 0;;) {
    const size_t pos = path.find('\\', start);
    parts.push_back(path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string joinParts(const std::vector<std::string_view>& parts, size_t count) {
  // Joins only the first count parts, which yields the path of an ancestor: of a, b and c, a count
  // of 2 gives "a\b" and a count of 0 gives the empty root path.
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

// Folded form of an API path, or nullopt when the path is not valid.
std::optional<std::string> foldedPath(std::string_view path) {
  try {
    const auto parts = splitPath(path);
    return fold(joinParts(parts, parts.size()));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// A rawType other than 0 wins over type. This lets type numbers without a name in the Type
// enumeration pass through, while a value with only type set still works.
uint32_t typeNumber(const Value& v) { return v.rawType ? v.rawType : static_cast<uint32_t>(v.type); }

// Brings rawType and type into agreement, so later code may test either of them.
Value normalized(Value v) {
  v.rawType = typeNumber(v);
  v.type = static_cast<Type>(v.rawType);
  return v;
}

bool sameValue(const Value& a, const Value& b) { return typeNumber(a) == typeNumber(b) && a.data == b.data; }

// Escapes just the backslash and the quote, the two escapes that HiveParser::quoted accepts: C:\a
// becomes "C:\\a". Line breaks must have been ruled out before, by needsHexForm for texts and
// checkName for names.
std::string escapeQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One value in the canonical form, possibly several lines (hex wrapping).
std::string formatValue(const std::string& name, const Value& v) {
  // The empty name is the key's default value, written as @ without quotes.
  std::string line = name.empty() ? "@=" : escapeQuoted(name) + "=";
  const uint32_t n = typeNumber(v);
  std::vector<uint8_t> hexData;
  if (n == static_cast<uint32_t>(Type::Sz)) {
    std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    if (!needsHexForm(text)) return line + escapeQuoted(text);
    // Text is held as UTF-8 without a terminator, whereas hex(1) carries UTF-16LE with one. The
    // two zero bytes added here are those that szFromUtf16 takes off again on reading.
    utf8ToUtf16(text, hexData);
    hexData.push_back(0);
    hexData.push_back(0);
  } else if (n == static_cast<uint32_t>(Type::Dword) && v.data.size() == 4) {
    char buf[16];
    // Little-endian. The top byte is widened to unsigned before the shift, because shifting it as
    // an int could run into the sign bit.
    uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    return line + buf;
  } else {
    hexData = v.data;
  }
  if (n == static_cast<uint32_t>(Type::Binary)) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", n);
    line += buf;
  }
  size_t column = codePoints(line);
  // A line starting with the eight characters "a"=hex: reaches 8 + 23 * 3 = 77 columns after 23
  // bytes and wraps there. The next lines start at column 2 and take 25 bytes, as 2 + 25 * 3 = 77.
  for (size_t i = 0; i < hexData.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", hexData[i]);
    line += buf;
    // Leaving before the comma means that the list ends without one and that no continuation mark
    // follows the last byte.
    if (i + 1 == hexData.size()) break;
    line += ',';
    column += 3;
    if (column >= kHexWrapColumn) {
      line += "\\\n  ";
      column = 2;
    }
  }
  return line;
}

}  // namespace

// ---- Value and RegistryError ------------------------------------------------

Value Value::string(std::string_view text) {
  Value v;
  v.type = Type::Sz;
  v.rawType = 1;
  // Stored as the given bytes, without a terminating NUL. Encoding is not checked here;
  // Hive::setValue does that before it accepts the value.
  v.data.assign(text.begin(), text.end());
  return v;
}

Value Value::dword(uint32_t d) {
  Value v;
  v.type = Type::Dword;
  v.rawType = 4;
  v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
            static_cast<uint8_t>(d >> 24)};
  return v;
}

Value Value::binary(std::vector<uint8_t> bytes) {
  Value v;
  v.type = Type::Binary;
  v.rawType = 3;
  v.data = std::move(bytes);
  return v;
}

// The two text types are stored differently: Sz data is UTF-8 already, while ExpandSz data is
// still the UTF-16LE bytes of the file and is decoded on each call. Ill-formed UTF-16 gives
// nullopt, as does any other type.
std::optional<std::string> Value::asString() const {
  switch (static_cast<Type>(typeNumber(*this))) {
    case Type::Sz:
      return std::string(data.begin(), data.end());
    case Type::ExpandSz:
      return szFromUtf16(data);
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> Value::asDword() const {
  if (typeNumber(*this) != static_cast<uint32_t>(Type::Dword) || data.size() != 4) return std::nullopt;
  return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

namespace {
// Line numbers start at 1; zero or less means that the error concerns the file as a whole, and the
// number is left out.
std::string errorText(const std::string& file, int line, const std::string& what) {
  if (line <= 0) return file + ": " + what;
  return file + ":" + std::to_string(line) + ": " + what;
}
}  // namespace

RegistryError::RegistryError(const std::string& file, int line, const std::string& what)
    : std::runtime_error(errorText(file, line, what)), file_(file), line_(line) {}

std::string_view rootName(Root root) {
  return root == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// ---- parser ---------------------------------------------------------------

class HiveParser {
 public:
  HiveParser(const std::string& fileName, Root root) : file_(fileName), hive_(root) {}

  // Good for one call, since the finished hive is moved out of the parser. Decoding must come
  // before splitting because the lines are views into the decoded text.
  Hive run(std::string_view bytes) {
    if (bytes.size() > kMaxHiveBytes)
      throw RegistryError(file_, 0, "hive larger than " + std::to_string(kMaxHiveBytes >> 20) + " MiB");
    decode(bytes);
    splitLines();
    // Empty input is accepted without a header and gives an empty hive.
    if (lines_.empty()) return std::move(hive_);
    if (trimRight(lines_[0]) != kHeader) fail(1, "missing header \"" + std::string(kHeader) + "\"");
    // hexValue also moves line_ forward over continuation lines, so the loop goes on after the
    // last line a value has used.
    for (line_ = 1; line_ < lines_.size(); ++line_) {
      std::string_view raw = lines_[line_];
      std::string_view t = trim(raw);
      // Blank lines do not end a run of comments: these stay pending and go to the next key or
      // value.
      if (t.empty()) continue;
      if (t.front() == ';')
        pendingComments_.emplace_back(raw);
      else if (t.front() == '[')
        section(t);
      else if (t.front() == '"' || t.front() == '@')
        value(t);
      else
        fail("expected a [key] or a value");
    }
    // Comments still waiting at the end belong to no entry and are kept for the end of the output.
    hive_.trailingComments_ = std::move(pendingComments_);
    // Removed keys are erased only now, because current_ and the index nodes refer to keys by
    // position while parsing. Erasing shifts those positions, hence the rebuild that follows.
    std::erase_if(hive_.keys_, [](const Hive::KeyEntry& k) { return k.removed; });
    hive_.rebuildIndex();
    return std::move(hive_);
  }

 private:
  [[noreturn]] void fail(size_t line, const std::string& what) const {
    throw RegistryError(file_, static_cast<int>(line), what);
  }
  [[noreturn]] void fail(const std::string& what) const { fail(line_ + 1, what); }
  static std::string tooLarge() {
    return "value data longer than " + std::to_string(kMaxValueBytes) + " bytes";
  }

  void decode(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
      // The byte order mark alone decides the encoding, and serialize writes the same one back.
      // Without a mark the text is taken as UTF-8.
      hive_.encoding_ = Hive::Encoding::Utf16Le;
      size_t bad = 0;
      auto text = utf16ToUtf8(p + 2, bytes.size() - 2, &bad);
      if (!text) {
        // Line of the bad unit: decode what precedes it to count the breaks.
        auto before = utf16ToUtf8(p + 2, bad * 2);
        size_t line = before ? std::count(before->begin(), before->end(), '\n') + 1 : 1;
        fail(line, "invalid UTF-16 text");
      }
      text_ = std::move(*text);
    } else {
      if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        hive_.encoding_ = Hive::Encoding::Utf8Bom;
        bytes.remove_prefix(3);
      }
      // text_ owns the characters that lines_ will point into, so it must not change once
      // splitLines has run.
      text_.assign(bytes);
      for (size_t i = 0; i < text_.size();) {
        size_t n = utf8SequenceLength(text_, i, nullptr);
        if (n == 0) fail(std::count(text_.begin(), text_.begin() + static_cast<long>(i), '\n') + 1, "invalid UTF-8 text");
        i += n;
      }
    }
    size_t nul = text_.find('\0');
    if (nul != std::string::npos)
      fail(std::count(text_.begin(), text_.begin() + static_cast<long>(nul), '\n') + 1, "NUL character in text");
  }

  void splitLines() {
    std::string_view rest(text_);
    bool first = true;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Every CR before the break belongs to it ("\r\r\n" is one break): a CR
      // kept at a line's end would be written back as part of a CRLF break
      // and read the next time as a different line.
      if (!line.empty() && line.back() == '\r') {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) hive_.crlf_ = true;
      }
      // Only the first line's ending sets crlf_. If that line ends in a bare LF, a UTF-8 hive is
      // written with LF throughout, even when later lines had CRLF.
      first = first && nl == std::string_view::npos;
      lines_.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (hive_.encoding_ == Hive::Encoding::Utf16Le) hive_.crlf_ = true;
  }

  // Handles "[root\path]" and "[-root\path]". The root name is compared without regard to case and
  // is not part of the stored path, so "[HKEY_LOCAL_MACHINE]" alone stands for the empty path.
  void section(std::string_view t) {
    t = trimRight(t);
    if (t.size() < 2 || t.back() != ']') fail("missing ']' after key name");
    std::string_view inner = t.substr(1, t.size() - 2);
    const bool removal = !inner.empty() && inner.front() == '-';
    if (removal) inner.remove_prefix(1);
    size_t slash = inner.find('\\');
    std::string_view rootPart = inner.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
    if (fold(rootPart) != fold(rootName(hive_.root_)))
      fail("key outside " + std::string(rootName(hive_.root_)));
    if (slash != std::string_view::npos) {
      for (size_t start = 0;;) {
        size_t pos = path.find('\\', start);
        // The first test catches a leading or doubled backslash, the second a trailing one: for
        // "A\" the second round starts at 2, which is the size of the path.
        if (pos == start || start == path.size()) fail("empty key name in path");
        if (pos == std::string_view::npos) break;
        start = pos + 1;
      }
    }
    const std::vector<std::string_view> parts = components(path);
    if (parts.size() > kMaxKeyDepth) fail("key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels");
    if (removal) {
      removeParsed(parts);
      current_ = kNone;
      // With no current key, a value that follows is an error; this flag only selects the message
      // that explains why.
      inRemoved_ = true;
      pendingComments_.clear();
      return;
    }
    inRemoved_ = false;
    Hive::Node& node = hive_.nodeFor(parts);
    // Comments still pending are not attached to the repeated header; they stay for the entry that
    // comes next.
    if (node.entry != Hive::kNoEntry) {  // a repeated section adds to the first
      current_ = node.entry;
      return;
    }
    Hive::KeyEntry key;
    key.path = std::string(path);
    key.folded = fold(path);
    key.comments = std::move(pendingComments_);
    pendingComments_.clear();
    key.sourceHeader = std::string(lines_[line_]);
    // The position is taken before push_back, so it is the index the new key gets. The node keeps
    // this index and not a pointer, as the vector may move its elements when it grows.
    current_ = hive_.keys_.size();
    node.entry = current_;
    hive_.keys_.push_back(std::move(key));
  }

  // "[-Key]": the key and everything below it parsed so far go. Their
  // entries are marked (and dropped at the end), their index nodes emptied:
  // the cost is that of the removed part only.
  void removeParsed(const std::vector<std::string_view>& parts) {
    Hive::Node* node = &hive_.tree_;
    for (std::string_view part : parts) {
      auto it = node->childIndex.find(fold(part));
      // Removing a key that has not appeared so far is no error and changes nothing.
      if (it == node->childIndex.end()) return;
      node = &node->children[it->second];
    }
    // Walks the subtree with its own stack instead of recursion. The stack holds pointers into the
    // children vectors, so these may be cleared only after the walk.
    std::vector<Hive::Node*> pending = {node};
    while (!pending.empty()) {
      Hive::Node* n = pending.back();
      pending.pop_back();
      if (n->entry != Hive::kNoEntry) hive_.keys_[n->entry].removed = true;
      n->entry = Hive::kNoEntry;
      for (auto& child : n->children) pending.push_back(&child);
    }
    // The node itself stays, without an entry. A later section with the same path therefore gets a
    // new key at the end of the list instead of reviving the marked one.
    node->children.clear();
    node->childIndex.clear();
  }

  // Reads a quoted text starting at t[0] == '"'; returns it unescaped and
  // leaves t after the closing quote.
  std::string quoted(std::string_view& t) {
    std::string out;
    for (size_t i = 1; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        t.remove_prefix(i + 1);
        return out;
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape; the loop ends and the text is
        // reported as unterminated.
        if (i + 1 >= t.size()) break;
        char e = t[++i];
        if (e != '\\' && e != '"') fail(std::string("invalid escape '\\") + e + "' in string");
        c = e;
      }
      out += c;
    }
    fail("unterminated string");
  }

  void endOfValue(std::string_view rest) {
    rest = trimLeft(rest);
    if (!rest.empty() && rest.front() != ';') fail("unexpected text after value");
  }

  void value(std::string_view t) {
    // Remembered because hexValue may advance line_; the source text kept below runs from this
    // line to the last one used.
    const size_t firstLine = line_;
    std::string name;
    if (t.front() == '@') {
      t.remove_prefix(1);
    } else {
      name = quoted(t);
    }
    t = trimLeft(t);
    if (t.empty() || t.front() != '=') fail("expected '=' after value name");
    t = trimLeft(t.substr(1));
    // Tested before the value is read, since current_ is used as an index into keys_ further down.
    if (current_ == kNone) fail(inRemoved_ ? "value in a removed key" : "value outside any key");

    Value v;
    bool remove = false;
    if (!t.empty() && t.front() == '"') {
      std::string text = quoted(t);
      endOfValue(t);
      if (text.size() > kMaxValueBytes) fail(tooLarge());
      v = Value::string(text);
    } else if (!t.empty() && t.front() == '-') {
      endOfValue(t.substr(1));
      remove = true;
    } else if (startsWithFolded(t, "dword:")) {
      t.remove_prefix(6);
      // Takes the digits up to the first other character and lets parseHex refuse none or more
      // than eight. "dword:1f ; note" gives 31, because only a comment may follow.
      size_t end = 0;
      while (end < t.size() && hexDigit(t[end]) >= 0) ++end;
      auto d = parseHex(t.substr(0, end), 8);
      std::string_view after = trimLeft(t.substr(end));
      if (!d || (!after.empty() && after.front() != ';')) fail("invalid dword value");
      v = Value::dword(*d);
    } else if (startsWithFolded(t, "hex")) {
      v = hexValue(t.substr(3));
    } else {
      fail("unknown value type");
    }

    Hive::KeyEntry& key = hive_.keys_[current_];
    const std::string foldedName = fold(name);
    auto it = key.valueIndex.find(foldedName);
    if (remove) {
      // Comments above a "name"=- line go with it, whether or not the value was there.
      pendingComments_.clear();
      if (it == key.valueIndex.end()) return;
      key.values.erase(key.values.begin() + static_cast<long>(it->second));
      key.valueIndex.clear();
      // Erasing moves the later values down by one, so the positions in the name index are built
      // anew.
      for (size_t i = 0; i < key.values.size(); ++i) key.valueIndex.emplace(fold(key.values[i].name), i);
      return;
    }
    std::vector<std::string> source(lines_.begin() + static_cast<long>(firstLine),
                                    lines_.begin() + static_cast<long>(line_) + 1);
    if (it != key.valueIndex.end()) {  // a repeated value replaces the earlier one
      auto& e = key.values[it->second];
      e.name = std::move(name);  // as its source text spells it
      e.value = std::move(v);
      e.source = std::move(source);
      // A replaced value keeps its place in the key, and also its earlier comments unless new ones
      // stand above the repetition.
      if (!pendingComments_.empty()) e.comments = std::move(pendingComments_);
    } else {
      key.valueIndex.emplace(foldedName, key.values.size());
      key.values.push_back({std::move(name), std::move(v), std::move(pendingComments_), std::move(source)});
    }
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before comments
    // are collected again.
    pendingComments_.clear();
  }

  // t follows "hex": "(n):list" or ":list"; the list may continue on the
  // following lines while a line ends with a backslash.
  Value hexValue(std::string_view t) {
    // Plain "hex:" means Binary; a number in parentheses, itself hexadecimal, replaces this.
    uint32_t n = static_cast<uint32_t>(Type::Binary);
    if (!t.empty() && t.front() == '(') {
      size_t close = t.find(')');
      if (close == std::string_view::npos) fail("invalid value type");
      auto parsed = parseHex(t.substr(1, close - 1), 8);
      if (!parsed) fail("invalid value type");
      n = *parsed;
      t.remove_prefix(close + 1);
    }
    if (t.empty() || t.front() != ':') fail("expected ':' after hex");
    t.remove_prefix(1);

    // Join the pieces of all lines, remembering where each line starts so an
    // error names the line of the bad byte.
    const size_t firstLine = line_;
    std::string joined;
    std::vector<std::pair<size_t, size_t>> lineStarts;  // offset in joined, line index
    while (true) {
      std::string_view piece = trimRight(t);
      // A line counts as continued only if the backslash is its last non-blank character. Comments
      // are cut off on the final line only; a ';' on a continued line stays in the list and is
      // refused as a bad byte.
      const bool continued = !piece.empty() && piece.back() == '\\';
      if (continued)
        piece.remove_suffix(1);
      else
        piece = piece.substr(0, piece.find(';'));
      lineStarts.emplace_back(joined.size(), line_);
      joined += trim(piece);
      // Three characters ("xx,") per byte, with room for blanks.
      if (joined.size() > 4 * kMaxValueBytes) fail(tooLarge());
      if (!continued) break;
      if (line_ + 1 >= lines_.size()) fail("line continuation at end of file");
      t = lines_[++line_];
    }
    // Finds the last line that starts at or before the offset. A line that adds no characters
    // shares its start with the next one, and the later line then wins.
    const auto lineAt = [&](size_t offset) {
      size_t line = firstLine;
      for (const auto& [start, index] : lineStarts)
        if (start <= offset) line = index;
      return line + 1;
    };

    std::vector<uint8_t> bytes;
    std::string_view rest(joined);
    size_t offset = 0;
    // An empty list is valid and gives a value without data. A gap between two commas, as in
    // "01,,02", is an empty item that parseHex refuses.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      // A comma after the last byte (as left by wrapping) is accepted.
      const bool trailingComma = item.empty() && comma == std::string_view::npos && !bytes.empty();
      if (trailingComma) break;
      auto b = parseHex(item, 2);
      if (!b) fail(lineAt(offset), "invalid hex byte");
      bytes.push_back(static_cast<uint8_t>(*b));
      if (bytes.size() > kMaxValueBytes) fail(lineAt(offset), tooLarge());
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      offset += comma + 1;
      if (rest.empty()) break;  // "..,xx,"
    }

    // Text given as hex(1) is stored like quoted text, so the two spellings of one string compare
    // as equal. Other types keep their raw bytes.
    if (n == static_cast<uint32_t>(Type::Sz)) {
      auto text = szFromUtf16(bytes);
      if (!text) fail(firstLine + 1, "hex(1) data is not UTF-16 text");
      return Value::string(*text);
    }
    Value v;
    v.rawType = n;
    v.type = static_cast<Type>(n);
    v.data = std::move(bytes);
    return v;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A reference, so the name passed to the constructor must outlive the parser; Hive::parse uses
  // the parser within a single expression.
  const std::string& file_;
  Hive hive_;
  std::string text_;
  std::vector<std::string_view> lines_;
  size_t line_ = 0;  // index into lines_ (line number - 1)
  size_t current_ = kNone;
  bool inRemoved_ = false;
  std::vector<std::string> pendingComments_;
};

Hive Hive::parse(std::string_view bytes, const std::string& fileName, Root root) {
  return HiveParser(fileName, root).run(bytes);
}

// ---- writer ---------------------------------------------------------------

void Hive::writeKey(std::string& out, const KeyEntry& key) const {
  for (const auto& c : key.comments) out += c + '\n';
  // A key read from a file repeats its header line as it was, while one made by ensureKey, or
  // stripped by forgetSourceText, gets a header built from its path.
  if (!key.sourceHeader.empty()) {
    out += key.sourceHeader;
  } else {
    out += '[';
    out += rootName(root_);
    if (!key.path.empty()) out += '\\' + key.path;
    out += ']';
  }
  out += '\n';
  for (const auto& v : key.values) {
    for (const auto& c : v.comments) out += c + '\n';
    if (v.source.empty()) {
      out += formatValue(v.name, v.value) + '\n';
    } else {
      for (const auto& l : v.source) out += l + '\n';
    }
  }
  // A single blank line closes a key's section; blank lines of the source are not stored and so do
  // not come back.
  out += '\n';
}

std::string Hive::serialize() const {
  std::string text(kHeader);
  text += "\n\n";
  for (const auto& k : keys_) writeKey(text, k);
  for (const auto& c : trailingComments_) text += c + '\n';

  // The text is put together with plain LF and converted in one pass. This is why splitLines
  // strips every CR before a break: a CR left in a source line would be doubled here.
  const bool crlf = crlf_ || encoding_ == Encoding::Utf16Le;
  std::string lined;
  lined.reserve(text.size() + (crlf ? text.size() / 16 : 0));
  for (char c : text) {
    if (c == '\n' && crlf) lined += '\r';
    lined += c;
  }
  switch (encoding_) {
    case Encoding::Utf8:
      return lined;
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + lined;
    case Encoding::Utf16Le: {
      std::string out = "\xFF\xFE";
      out.reserve(2 + lined.size() * 2);
      utf8ToUtf16(lined, out);
      return out;
    }
  }
  return lined;
}

// ---- queries and changes ----------------------------------------------------

Hive::KeyEntry* Hive::findKey(std::string_view path) {
  return const_cast<KeyEntry*>(static_cast<const Hive*>(this)->findKey(path));
}

// An invalid path simply finds nothing here, whereas createKey, removeTree and setValue throw for
// it. The empty path yields the root node, which is always there.
const Hive::Node* Hive::findNode(std::string_view path) const {
  std::vector<std::string_view> parts;
  try {
    parts = splitPath(path);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
  const Node* node = &tree_;
  for (std::string_view part : parts) {
    auto it = node->childIndex.find(fold(part));
    if (it == node->childIndex.end()) return nullptr;
    node = &node->children[it->second];
  }
  return node;
}

// Creates missing nodes on the way, without entries. The returned reference points into a children
// vector and holds only until the tree is next changed.
Hive::Node& Hive::nodeFor(const std::vector<std::string_view>& parts) {
  Node* node = &tree_;
  for (std::string_view part : parts) {
    std::string folded = fold(part);
    auto it = node->childIndex.find(folded);
    if (it == node->childIndex.end()) {
      it = node->childIndex.emplace(std::move(folded), node->children.size()).first;
      node->children.push_back(Node{std::string(part), kNoEntry, {}, {}});
    }
    node = &node->children[it->second];
  }
  return *node;
}

// Gives nullptr for a key that exists only as the parent of other sections; keyExists reports such
// a key as present.
const Hive::KeyEntry* Hive::findKey(std::string_view path) const {
  const Node* node = findNode(path);
  return node && node->entry != kNoEntry ? &keys_[node->entry] : nullptr;
}

bool Hive::keyExists(std::string_view path) const { return findNode(path) != nullptr; }

std::vector<std::string> Hive::subKeyNames(std::string_view path) const {
  std::vector<std::string> names;
  if (const Node* node = findNode(path))
    for (const auto& child : node->children) names.push_back(child.name);
  return names;
}

std::vector<std::string> Hive::valueNames(std::string_view path) const {
  std::vector<std::string> names;
  if (const KeyEntry* k = findKey(path))
    for (const auto& v : k->values) names.push_back(v.name);
  return names;
}

// The pointer leads into the hive's own storage and must not be kept across a change to the hive.
const Value* Hive::findValue(std::string_view path, std::string_view name) const {
  const KeyEntry* k = findKey(path);
  if (!k) return nullptr;
  auto it = k->valueIndex.find(fold(name));
  return it == k->valueIndex.end() ? nullptr : &k->values[it->second].value;
}

// The index from the keys in file order: a node is named as the first key
// that passes through it spells it.
void Hive::rebuildIndex() {
  tree_ = Node{};
  for (size_t i = 0; i < keys_.size(); ++i) nodeFor(components(keys_[i].path)).entry = i;
}

void Hive::removeSubtree(const std::string& folded) {
  // The closing backslash keeps siblings apart: removing "a\b" takes "a\b\c" but not "a\bc". The
  // index is out of date afterwards until the caller rebuilds it.
  const std::string prefix = folded + '\\';
  std::erase_if(keys_, [&](const KeyEntry& k) {
    return folded.empty() || k.folded == folded || k.folded.compare(0, prefix.size(), prefix) == 0;
  });
}

// Returns the place just behind the last key of the parent's subtree. With the keys a, a\x and b,
// a new child of a goes to position 2, before b. If the parent has no section and none below it,
// the end is used.
size_t Hive::insertPosition(std::string_view parentFolded) const {
  if (parentFolded.empty()) return keys_.size();
  const std::string prefix = std::string(parentFolded) + '\\';
  size_t pos = keys_.size();
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].folded == parentFolded || keys_[i].folded.compare(0, prefix.size(), prefix) == 0) pos = i + 1;
  return pos;
}

Hive::KeyEntry& Hive::ensureKey(const std::vector<std::string_view>& parts) {
  // Goes from the root down to the target, so a parent is in place before its child is positioned.
  // In an empty hive, "a\b" creates a section for a and then one for a\b; the root gets none
  // unless it is the target itself.
  for (size_t depth = 0; depth <= parts.size(); ++depth) {
    const std::string path = joinParts(parts, depth);
    const bool target = depth == parts.size();
    const Node* node = findNode(path);
    if (node && node->entry != kNoEntry) continue;
    // Keys above the target that exist (as parents of other sections) stay
    // without a section of their own.
    if (!target && (depth == 0 || node)) continue;
    KeyEntry key;
    key.path = path;
    key.folded = fold(path);
    const size_t at = depth == 0 ? 0 : insertPosition(fold(joinParts(parts, depth - 1)));
    keys_.insert(keys_.begin() + static_cast<long>(at), std::move(key));
    // Needed within the loop, since the insertion shifted later keys and the next round looks up
    // nodes again.
    rebuildIndex();
  }
  return *findKey(joinParts(parts, parts.size()));
}

bool Hive::createKey(std::string_view path) {
  // Comes first so that a malformed path throws; keyExists would merely answer that it does not
  // exist.
  auto parts = splitPath(path);
  if (keyExists(path)) return false;
  ensureKey(parts);
  return true;
}

bool Hive::removeTree(std::string_view path) {
  auto parts = splitPath(path);
  if (parts.empty()) throw std::invalid_argument("the root key cannot be removed");
  if (!keyExists(path)) return false;
  // The parent may exist only through this key; keep it.
  parts.pop_back();
  // If "a\b" is the only section, a exists just as its parent and would vanish with it. Giving a
  // its own section has to happen before the subtree is removed.
  if (!parts.empty()) ensureKey(parts);
  removeSubtree(*foldedPath(path));
  rebuildIndex();
  return true;
}

bool Hive::setValue(std::string_view path, std::string_view name, Value v) {
  auto parts = splitPath(path);
  checkName(name, "value name");
  v = normalized(std::move(v));
  if (v.data.size() > kMaxValueBytes)
    throw std::invalid_argument("value data longer than " + std::to_string(kMaxValueBytes) + " bytes");
  if (v.type == Type::Sz && !validUtf8({reinterpret_cast<const char*>(v.data.data()), v.data.size()}))
    throw std::invalid_argument("text value is not UTF-8");
  // An equal value counts as no change, so its source text and the spelling of its name stay as
  // they were.
  if (const Value* old = findValue(path, name); old && sameValue(*old, v)) return false;
  // Missing keys are created only after the checks have passed, so a refused value leaves the hive
  // untouched.
  KeyEntry& key = ensureKey(parts);
  const std::string foldedName = fold(name);
  auto it = key.valueIndex.find(foldedName);
  if (it != key.valueIndex.end()) {
    key.values[it->second].value = std::move(v);
    // Without this, writeKey would still put out the old lines. The name's spelling and the
    // comments above the value are kept.
    key.values[it->second].source.clear();
  } else {
    key.valueIndex.emplace(foldedName, key.values.size());
    key.values.push_back({std::string(name), std::move(v), {}, {}});
  }
  return true;
}

// An invalid path, a missing key and a missing value all give false. The key stays, even when its
// last value goes.
bool Hive::removeValue(std::string_view path, std::string_view name) {
  KeyEntry* key = findKey(path);
  if (!key) return false;
  auto it = key->valueIndex.find(fold(name));
  if (it == key->valueIndex.end()) return false;
  key->values.erase(key->values.begin() + static_cast<long>(it->second));
  key->valueIndex.clear();
  for (size_t i = 0; i < key->values.size(); ++i) key->valueIndex.emplace(fold(key->values[i].name), i);
  return true;
}

// Afterwards serialize writes the canonical form for headers and values; comments are kept.
void Hive::forgetSourceText() {
  for (auto& k : keys_) {
    k.sourceHeader.clear();
    for (auto& v : k.values) v.source.clear();
  }
}

// Strict about order and case: the same keys or values in another sequence, or names in another
// spelling, count as different. Comments, source text, encoding and line breaks are not looked at.
bool Hive::sameContent(const Hive& other) const {
  if (root_ != other.root_ || keys_.size() != other.keys_.size()) return false;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const KeyEntry& a = keys_[i];
    const KeyEntry& b = other.keys_[i];
    if (a.path != b.path || a.values.size() != b.values.size()) return false;
    for (size_t j = 0; j < a.values.size(); ++j)
      if (a.values[j].name != b.values[j].name || !sameValue(a.values[j].value, b.values[j].value)) return false;
  }
  return true;
}

}  // namespace plat::reg
