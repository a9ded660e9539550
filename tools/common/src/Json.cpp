/*
 * Builds a tree of values and renders it by recursion into one string. Numbers and literals become
 * text on construction, while strings stay raw until write() quotes them. kind_ alone decides what
 * is written, so set() shows only on an object and push() only on an array.
 */
#include "tools/Json.h"

#include <cstdio>

namespace tools {

Json::Json(bool b) : kind_(Kind::Bool), scalar_(b ? "true" : "false") {}
Json::Json(int v) : kind_(Kind::Number), scalar_(std::to_string(v)) {}
Json::Json(int64_t v) : kind_(Kind::Number), scalar_(std::to_string(v)) {}
Json::Json(uint32_t v) : kind_(Kind::Number), scalar_(std::to_string(v)) {}
// Without this overload a string literal would convert to bool and print as true. Null becomes the
// empty string.
Json::Json(const char* s) : kind_(Kind::String), scalar_(s != nullptr ? s : "") {}
Json::Json(std::string s) : kind_(Kind::String), scalar_(std::move(s)) {}

Json Json::object() {
  Json j;
  j.kind_ = Kind::Object;
  return j;
}

Json Json::array() {
  Json j;
  j.kind_ = Kind::Array;
  return j;
}

// Keys are not compared with those already there: setting the same key twice writes it twice.
Json& Json::set(std::string key, Json value) {
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  items_.push_back(std::move(value));
  return *this;
}

std::string Json::text() const {
  std::string out;
  write(out);
  return out;
}

void Json::write(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
    case Kind::Number:
      out += scalar_;
      break;
    case Kind::String:
      out += jsonQuote(scalar_);
      break;
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members_) {
        if (!first) out += ',';
        first = false;
        out += jsonQuote(key);
        out += ':';
        value.write(out);
      }
      out += '}';
      break;
    }
    case Kind::Array: {
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) out += ',';
        items_[i].write(out);
      }
      out += ']';
      break;
    }
  }
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  // The bytes are read as unsigned: where char is signed, 0xC3 would be negative, pass the test
  // for < 0x20 and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tools
