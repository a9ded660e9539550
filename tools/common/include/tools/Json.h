// Json: a small JSON value for the tools' --json output (objects keep the
// order in which their members were added). text() gives compact UTF-8 JSON;
// strings are escaped as RFC 8259 asks, bytes below 0x20 as \u00XX.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools {

class Json {
 public:
  Json() = default;  // null
  Json(bool b);
  Json(int v);
  Json(int64_t v);
  Json(uint32_t v);
  Json(const char* s);
  Json(std::string s);
  static Json object();
  static Json array();

  // Objects: appends a member. Arrays: push(). Both return *this.
  Json& set(std::string key, Json value);
  Json& push(Json value);

  std::string text() const;

 private:
  enum class Kind { Null, Bool, Number, String, Object, Array };
  Kind kind_ = Kind::Null;
  std::string scalar_;  // the rendered number or literal, or the raw string
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> items_;
  void write(std::string& out) const;
};

std::string jsonQuote(std::string_view text);

}  // namespace tools
