/*
 * Parses a text that must be a single JSON object and returns its members in file order. Each
 * member carries its decoded key and the exact source text of its value, plus the decoded text of
 * a string or the flag of a boolean. Nested values are checked for syntax but stay source text.
 * One cursor moves through the input; the helpers report failure through reason_, which document()
 * turns into an error with a line number.
 */
#include "JsonMembers.h"

#include <cstdint>

namespace tools::json {
namespace {

// Bounds the recursion of value(), so deeply nested input fails with an error instead of
// exhausting the stack. A member's value is at depth 1, so 64 nested arrays pass and an element
// inside the innermost does not.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<std::vector<Member>> document(std::string* error) {
    std::vector<Member> members;
    skipSpace();
    if (!expect('{')) return fail(error, "expected an object");
    skipSpace();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        // After a comma this must find another name, so a trailing comma before '}' is rejected.
        skipSpace();
        Member m;
        if (peek() != '"') return fail(error, "expected a member name");
        if (!string(&m.key)) return fail(error, reason_);
        skipSpace();
        if (!expect(':')) return fail(error, "expected ':'");
        skipSpace();
        const size_t start = pos_;
        if (peek() == '"') {
          std::string decoded;
          if (!string(&decoded)) return fail(error, reason_);
          m.text = std::move(decoded);
        } else if (!value(1)) {
          return fail(error, reason_);
        }
        // Spaces were skipped before start was taken and the cursor stops right after the value,
        // so raw has no surrounding blanks: "a": [1, 2] , gives [1, 2]. A string keeps its quotes
        // here, so "true" in quotes sets no flag.
        m.raw = std::string(s_.substr(start, pos_ - start));
        if (m.raw == "true") m.flag = true;
        if (m.raw == "false") m.flag = false;
        members.push_back(std::move(m));
        skipSpace();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (!expect('}')) return fail(error, "expected ',' or '}'");
        break;
      }
    }
    skipSpace();
    if (pos_ != s_.size()) return fail(error, "text after the object");
    return members;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  const char* reason_ = "";

  // The end of the input reads as '\0', which starts no token, so callers can test the next
  // character without a bounds check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool expect(char c) {
    if (peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool bad(const char* why) {
    reason_ = why;
    return false;
  }
  std::nullopt_t fail(std::string* error, const char* why) {
    if (error) {
      int line = 1;
      for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
      *error = "line " + std::to_string(line) + ": " + why;
    }
    return std::nullopt;
  }

  // Expects the cursor on the value's first character and leaves it just behind the last one. On
  // false, reason_ is set.
  bool value(int depth) {
    if (depth > kMaxDepth) return bad("nested too deeply");
    switch (peek()) {
      case '"': {
        std::string ignored;
        return string(&ignored);
      }
      case '{':
      case '[': {
        const char close = peek() == '{' ? '}' : ']';
        const bool object = close == '}';
        ++pos_;
        skipSpace();
        if (peek() == close) {
          ++pos_;
          return true;
        }
        for (;;) {
          skipSpace();
          if (object) {
            std::string key;
            if (peek() != '"') return bad("expected a member name");
            if (!string(&key)) return false;
            skipSpace();
            if (!expect(':')) return bad("expected ':'");
            skipSpace();
          }
          if (!value(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (!expect(close)) return bad(object ? "expected ',' or '}'" : "expected ',' or ']'");
          return true;
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // What follows the word is left to the caller: "truex" passes here and then fails where ',' or a
  // closing bracket is expected.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return bad("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (peek() >= '0' && peek() <= '9' && pos_ < s_.size()) ++pos_;
    return pos_ > start;
  }

  // Only the form is checked and nothing is converted, so a number of any size passes. After a
  // leading 0 no more digits are taken; "012" stops at the 1, which the caller rejects.
  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return bad("expected a value");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return bad("bad number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return bad("bad number");
    }
    return true;
  }

  // Callers keep surrogates out. For example, 0xE9 takes the second branch and becomes C3 A9.
  static void appendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t* out) {
    if (pos_ + 4 > s_.size()) return bad("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return bad("bad \\u escape");
    }
    *out = v;
    return true;
  }

  // One UTF-8 sequence starting at pos_ (a lead byte >= 0x80), copied to out.
  bool utf8(std::string* out) {
    const auto lead = static_cast<unsigned char>(s_[pos_]);
    int more;
    uint32_t cp;
    // Leads C0 and C1 could only start overlong forms, and F5 and above would exceed 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) { more = 1; cp = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { more = 2; cp = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { more = 3; cp = lead & 0x07; }
    else return bad("text is not UTF-8");
    if (pos_ + static_cast<size_t>(more) >= s_.size()) return bad("text is not UTF-8");
    for (int i = 1; i <= more; ++i) {
      const auto c = static_cast<unsigned char>(s_[pos_ + static_cast<size_t>(i)]);
      if ((c & 0xC0) != 0x80) return bad("text is not UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, and ED A0 80 to the
    // surrogate 0xD800.
    const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad("text is not UTF-8");
    out->append(s_.substr(pos_, static_cast<size_t>(more) + 1));
    pos_ += static_cast<size_t>(more) + 1;
    return true;
  }

  // The cursor must be on the opening quote, which is skipped unchecked. Decoded text is appended
  // to out, and after a failure out may hold part of it.
  bool string(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return bad("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad("control character in a string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return bad("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            // The low half must follow at once, as the two escapes make one character: D83D and
            // DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (s_.substr(pos_, 2) != "\\u") return bad("lone surrogate");
            pos_ += 2;
            if (!hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return bad("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return bad("lone surrogate");
          }
          appendUtf8(out, cp);
          break;
        }
        default: return bad("bad escape");
      }
    }
  }
};

}  // namespace

// A repeated key yields one member for each occurrence. error may be null and is written only on
// failure.
std::optional<std::vector<Member>> parseObject(std::string_view text, std::string* error) {
  return Parser(text).document(error);
}

}  // namespace tools::json
