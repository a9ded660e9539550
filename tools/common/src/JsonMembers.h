// Reading a JSON document whose top level is an object (RFC 8259), keeping
// each member's value as its source text so that an update can write back
// the members it does not understand unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::json {

struct Member {
  std::string key;                  // decoded (UTF-8)
  std::string raw;                  // the value's source text
  std::optional<std::string> text;  // the decoded value when it is a string
  std::optional<bool> flag;         // the value when it is true or false
};

// The members of the top-level object in document order (duplicates kept).
// nullopt with *error ("line L: reason") when the text is not one JSON
// object, nests deeper than 64 levels, or holds text that is not UTF-8.
std::optional<std::vector<Member>> parseObject(std::string_view text, std::string* error);

}  // namespace tools::json
