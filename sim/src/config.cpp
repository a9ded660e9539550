/*
 * Turns lines of the form "name = value" into settings of a BoxConfig. Each line loses its comment
 * and outer white space, is split at the first '=' and goes to applyLine, which handles the
 * startResult entries itself and looks up other names in kKeys. The setter found there converts
 * the text and checks its range. The lines work on a copy that replaces the caller's settings
 * after the last line has passed, so a text is taken whole or not at all.
 */
#include "boxsim/config.h"

#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace boxsim {

namespace {

// The result is a view into the text behind s and must not outlive it. '\r' is in the set because
// files are read in binary mode, so a CRLF line still ends in '\r' after getline.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parseNumber(std::string_view text, uint64_t max, uint64_t* out) {
  int base = 10;
  // from_chars does not accept a 0x prefix, so it is removed here. A bare "0x" stays in base 10
  // and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // from_chars stops at the first character that is no digit, so "12a" yields 12 but is refused
  // because p is not at the end. *out is written only on success.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

// The field's own type sets the limit, so the cast cannot lose bits: a uint16_t field takes 65535
// and refuses 65536.
template <typename T>
bool setNumber(T& field, std::string_view v) {
  uint64_t x = 0;
  if (!parseNumber(v, std::numeric_limits<T>::max(), &x)) return false;
  field = static_cast<T>(x);
  return true;
}

// The words are matched exactly; "True" is refused and leaves the field as it was.
bool setBool(bool& field, std::string_view v) {
  if (v == "1" || v == "true" || v == "yes") field = true;
  else if (v == "0" || v == "false" || v == "no") field = false;
  else return false;
  return true;
}

bool setText(std::string& field, std::string_view v) {
  field.assign(v);
  return true;
}

struct Key {
  std::string_view name;
  bool (*apply)(BoxConfig&, std::string_view);
};

// The count must match the entries. One too many does not compile; one too few leaves an entry
// with an empty name and a null apply, which a line such as "=5" would call.
const std::array<Key, 18> kKeys{{
    {"boardNumber", [](BoxConfig& c, std::string_view v) { return setNumber(c.boardNumber, v); }},
    {"revision", [](BoxConfig& c, std::string_view v) { return setNumber(c.revision, v); }},
    {"firmwareVersion", [](BoxConfig& c, std::string_view v) { return setText(c.firmwareVersion, v); }},
    {"vbattMv", [](BoxConfig& c, std::string_view v) { return setNumber(c.vbattMv, v); }},
    {"progVoltageMv", [](BoxConfig& c, std::string_view v) { return setNumber(c.progVoltageMv, v); }},
    {"vbattPin1", [](BoxConfig& c, std::string_view v) { return setNumber(c.vbattPin1, v); }},
    {"serialBlockSize", [](BoxConfig& c, std::string_view v) { return setNumber(c.serialBlockSize, v); }},
    {"traceInfoCode", [](BoxConfig& c, std::string_view v) { return setNumber(c.traceInfoCode, v); }},
    {"traceInfoText", [](BoxConfig& c, std::string_view v) { return setText(c.traceInfoText, v); }},
    {"usedResources", [](BoxConfig& c, std::string_view v) { return setNumber(c.usedResources, v); }},
    {"usedResources2", [](BoxConfig& c, std::string_view v) { return setNumber(c.usedResources2, v); }},
    {"refuseProgVoltage", [](BoxConfig& c, std::string_view v) { return setBool(c.refuseProgVoltage, v); }},
    {"serialNumber", [](BoxConfig& c, std::string_view v) { return setNumber(c.serialNumber, v); }},
    {"hardwareName", [](BoxConfig& c, std::string_view v) { return setText(c.hardwareName, v); }},
    {"manufacturer", [](BoxConfig& c, std::string_view v) { return setText(c.manufacturer, v); }},
    {"productionDate", [](BoxConfig& c, std::string_view v) { return setNumber(c.productionDate, v); }},
    {"deviceName", [](BoxConfig& c, std::string_view v) { return setText(c.deviceName, v); }},
    {"ipPort", [](BoxConfig& c, std::string_view v) { return setNumber(c.ipPort, v); }},
}};

constexpr std::string_view kStartResultPrefix = "startResult.";

bool applyLine(std::string_view key, std::string_view value, BoxConfig* config) {
  if (key.starts_with(kStartResultPrefix)) {
    uint64_t handle = 0, result = 0;
    // Handles run from 1 to 255, in either number base: "startResult.0x10=3" stores 3 under handle
    // 16.
    if (!parseNumber(key.substr(kStartResultPrefix.size()), 255, &handle) || handle == 0 ||
        !parseNumber(value, 255, &result))
      return false;
    config->startResults[static_cast<uint8_t>(handle)] = static_cast<uint8_t>(result);
    return true;
  }
  for (const auto& k : kKeys)
    if (k.name == key) return k.apply(*config, value);
  return false;
}

}  // namespace

bool applyConfigText(const std::string& text, BoxConfig* config, std::string* error) {
  // Work on a copy so a bad line leaves *config as it was.
  BoxConfig next = *config;
  std::istringstream in(text);
  std::string raw;
  for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
    std::string_view line = raw;
    // A '#' starts a comment anywhere in the line, so a text value cannot contain one.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    // Later '=' signs belong to the value: "deviceName=a=b" stores "a=b". An empty value is
    // accepted for text but not for numbers. When a name is repeated, the last line wins.
    const auto eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? line : trim(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
    if (eq == std::string_view::npos || !applyLine(key, value, &next)) {
      if (error) *error = "line " + std::to_string(lineNo) + ": bad setting '" + std::string(line) + "'";
      return false;
    }
  }
  *config = std::move(next);
  return true;
}

bool loadConfigFile(const std::string& path, BoxConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot open";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string lineError;
  if (!applyConfigText(text.str(), config, &lineError)) {
    if (error) *error = path + ": " + lineError;
    return false;
  }
  return true;
}

}  // namespace boxsim
