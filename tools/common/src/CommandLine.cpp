/*
 * Checks the arguments against the option specs and keeps what was given in a map that the lookups
 * read, so parse() has to run first. The first wrong argument ends parsing, and the options before
 * it stay in the map.
 */
#include "tools/CommandLine.h"

#include <algorithm>

namespace tools {

bool CommandLine::parse(int argc, const char* const* argv) {
  values_.clear();
  error_.clear();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      error_ = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2), value;
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto spec = std::find_if(specs_.begin(), specs_.end(),
                             [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs_.end()) {
      error_ = "unknown option --" + name;
      return false;
    }
    // The next argument is taken as the value whatever it looks like, so "--a --b" gives a the
    // value "--b" when a takes one. "--a=" counts as an empty value.
    if (spec->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        error_ = "--" + name + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!spec->takesValue && inlineValue) {
      error_ = "--" + name + " takes no value";
      return false;
    }
    // A repeated option keeps its last value. An option without a value is stored as "", so has()
    // finds it.
    values_[name] = value;
  }
  return true;
}

std::string CommandLine::value(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::string CommandLine::usage(const std::string& program) const {
  std::string text = "usage: " + program;
  for (const OptionSpec& s : specs_) text += " [--" + s.name + (s.takesValue ? " VALUE]" : "]");
  text += "\n";
  for (const OptionSpec& s : specs_) {
    std::string head = "  --" + s.name + (s.takesValue ? " VALUE" : "");
    if (head.size() < 22) head.resize(22, ' ');
    text += head + " " + s.help + "\n";
  }
  return text;
}

}  // namespace tools
