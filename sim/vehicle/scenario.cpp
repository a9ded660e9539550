#include "vehicle/scenario.h"

#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

namespace boxsim::vehicle {

namespace {

constexpr std::array<const char*, 3> kBusNames{"CAN1", "CAN2", "SWCAN"};
constexpr size_t kMaxDid = 4092;  // 62, the identifier and 4092 bytes fill 4095
constexpr size_t kMaxPid = 8;

struct ParseError {
  std::string what;
};

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts a comment (# or ;) that is not inside double quotes.
std::string stripComment(const std::string& s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (!quoted && (s[i] == '#' || s[i] == ';')) return s.substr(0, i);
  }
  return s;
}

uint32_t parseNumber(const std::string& v, int base, uint32_t max, const char* what) {
  std::string t = v;
  if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 10) throw ParseError{std::string("bad ") + what + " '" + v + "'"};
  uint64_t n = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw ParseError{std::string("bad ") + what + " '" + v + "'"};
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > max) throw ParseError{std::string(what) + " out of range '" + v + "'"};
  }
  return static_cast<uint32_t>(n);
}

uint32_t hexId(const std::string& v) { return parseNumber(v, 16, 0x1FFFFFFF, "identifier"); }
uint32_t decimal(const std::string& v, uint32_t max) { return parseNumber(v, 10, max, "number"); }
uint8_t hexByte(const std::string& v) { return static_cast<uint8_t>(parseNumber(v, 16, 0xFF, "byte")); }

bool yesNo(const std::string& v) {
  if (v == "yes" || v == "1" || v == "on") return true;
  if (v == "no" || v == "0" || v == "off") return false;
  throw ParseError{"expected yes or no, got '" + v + "'"};
}

// Data: "text" in double quotes, "fill N" (bytes 00 01 02 ...), or hex
// bytes with optional spaces between them.
std::vector<uint8_t> dataValue(const std::string& v, size_t max) {
  std::vector<uint8_t> out;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    out.assign(v.begin() + 1, v.end() - 1);
  } else if (v.rfind("fill ", 0) == 0) {
    const uint32_t n = decimal(trim(v.substr(5)), 1u << 20);
    if (n > max) throw ParseError{"data longer than " + std::to_string(max) + " bytes"};
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  } else {
    std::string digits;
    for (char c : v)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.empty() || digits.size() % 2 != 0) throw ParseError{"bad hex data '" + v + "'"};
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(hexByte(digits.substr(i, 2)));
  }
  if (out.size() > max) throw ParseError{"data longer than " + std::to_string(max) + " bytes"};
  return out;
}

using EcuKey = std::function<void(EcuSpec&, const std::string& suffix, const std::string& value)>;
struct EcuRule {
  const char* key;  // a key ending in '.' takes a suffix (pid.0C)
  EcuKey apply;
};

const std::vector<EcuRule>& ecuRules() {
  static const std::vector<EcuRule> rules{
      {"bus",
       [](EcuSpec& e, const std::string&, const std::string& v) {
         for (const char* b : kBusNames)
           if (v == b) {
             e.bus = v;
             return;
           }
         throw ParseError{"unknown bus '" + v + "'"};
       }},
      {"request", [](EcuSpec& e, const std::string&, const std::string& v) { e.requestId = hexId(v); }},
      {"response", [](EcuSpec& e, const std::string&, const std::string& v) { e.responseId = hexId(v); }},
      {"functional", [](EcuSpec& e, const std::string&, const std::string& v) { e.functionalId = hexId(v); }},
      {"ids",
       [](EcuSpec& e, const std::string&, const std::string& v) {
         if (v != "11" && v != "29") throw ParseError{"ids must be 11 or 29"};
         e.extendedIds = v == "29";
       }},
      {"requestAddress", [](EcuSpec& e, const std::string&, const std::string& v) { e.requestAddress = hexByte(v); }},
      {"responseAddress", [](EcuSpec& e, const std::string&, const std::string& v) { e.responseAddress = hexByte(v); }},
      {"padding", [](EcuSpec& e, const std::string&, const std::string& v) { e.padding = yesNo(v); }},
      {"padByte", [](EcuSpec& e, const std::string&, const std::string& v) { e.padByte = hexByte(v); }},
      {"blockSize", [](EcuSpec& e, const std::string&, const std::string& v) { e.blockSize = static_cast<uint8_t>(decimal(v, 255)); }},
      {"stmin", [](EcuSpec& e, const std::string&, const std::string& v) { e.stmin = hexByte(v); }},
      {"waitFrames", [](EcuSpec& e, const std::string&, const std::string& v) { e.waitFrames = decimal(v, 1000); }},
      {"vin",
       [](EcuSpec& e, const std::string&, const std::string& v) {
         const std::vector<uint8_t> vin = dataValue(v, 17);
         if (vin.size() != 17) throw ParseError{"a VIN has 17 characters"};
         e.vin.assign(vin.begin(), vin.end());
       }},
      {"pid.", [](EcuSpec& e, const std::string& s, const std::string& v) { e.pids[hexByte(s)] = dataValue(v, kMaxPid); }},
      {"did.",
       [](EcuSpec& e, const std::string& s, const std::string& v) {
         e.dids[static_cast<uint16_t>(parseNumber(s, 16, 0xFFFF, "data identifier"))] = dataValue(v, kMaxDid);
       }},
      {"pending.", [](EcuSpec& e, const std::string& s, const std::string& v) { e.pending[hexByte(s)] = decimal(v, 1000); }},
      {"pendingInterval", [](EcuSpec& e, const std::string&, const std::string& v) { e.pendingIntervalMs = decimal(v, 60000); }},
      {"seed", [](EcuSpec& e, const std::string&, const std::string& v) { e.seed = static_cast<uint16_t>(parseNumber(v, 16, 0xFFFF, "seed")); }},
  };
  return rules;
}

void applyEcuKey(EcuSpec& e, const std::string& key, const std::string& value) {
  for (const auto& r : ecuRules()) {
    const std::string k = r.key;
    if (k.back() == '.') {
      if (key.size() > k.size() && key.compare(0, k.size(), k) == 0) {
        r.apply(e, key.substr(k.size()), value);
        return;
      }
    } else if (key == k) {
      r.apply(e, {}, value);
      return;
    }
  }
  throw ParseError{"unknown key '" + key + "'"};
}

void checkEcu(const EcuSpec& e) {
  if (e.requestId == 0 || e.responseId == 0) throw ParseError{"unit '" + e.name + "' needs request and response"};
  if (e.requestAddress.has_value() != e.responseAddress.has_value())
    throw ParseError{"unit '" + e.name + "' needs both requestAddress and responseAddress"};
}

void parse(const std::string& text, Scenario& sc) {
  enum class Section { None, Bus, Ecu } section = Section::None;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0, ecuLine = 0;
  auto finishEcu = [&] {
    if (section == Section::Ecu) {
      EcuSpec& e = sc.ecus.back();
      // An identifier beyond 11 bits makes the unit a 29-bit one.
      if (e.requestId > 0x7FF || e.responseId > 0x7FF || e.functionalId.value_or(0) > 0x7FF)
        e.extendedIds = true;
      try {
        checkEcu(e);
      } catch (ParseError& e) {
        throw ParseError{"line " + std::to_string(ecuLine) + ": " + e.what};
      }
    }
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    try {
      const std::string line = trim(stripComment(raw));
      if (line.empty()) continue;
      if (line.front() == '[') {
        if (line.back() != ']') throw ParseError{"unterminated section header"};
        finishEcu();
        std::istringstream h(line.substr(1, line.size() - 2));
        std::string kind, name, extra;
        h >> kind >> name >> extra;
        if (name.empty() || !extra.empty()) throw ParseError{"section header must be [bus NAME] or [ecu NAME]"};
        if (kind == "bus") {
          bool known = false;
          for (const char* b : kBusNames) known = known || name == b;
          if (!known) throw ParseError{"unknown bus '" + name + "'"};
          sc.buses.push_back({name, 500000});
          if (name == "SWCAN") sc.buses.back().bitRate = 33333;
          section = Section::Bus;
        } else if (kind == "ecu") {
          for (const auto& e : sc.ecus)
            if (e.name == name) throw ParseError{"unit '" + name + "' defined twice"};
          sc.ecus.push_back({});
          sc.ecus.back().name = name;
          ecuLine = lineNo;
          section = Section::Ecu;
        } else {
          throw ParseError{"unknown section '" + kind + "'"};
        }
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) throw ParseError{"expected key = value"};
      const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key.empty() || value.empty()) throw ParseError{"expected key = value"};
      if (section == Section::None) throw ParseError{"key outside a section"};
      if (section == Section::Bus) {
        if (key != "bitrate") throw ParseError{"unknown key '" + key + "'"};
        const uint32_t rate = decimal(value, 1000000);
        if (rate < 5000) throw ParseError{"bit rate out of range '" + value + "'"};
        sc.buses.back().bitRate = rate;
      } else {
        applyEcuKey(sc.ecus.back(), key, value);
      }
    } catch (ParseError& e) {
      if (e.what.rfind("line ", 0) == 0) throw;
      throw ParseError{"line " + std::to_string(lineNo) + ": " + e.what};
    }
  }
  finishEcu();
}

}  // namespace

bool parseScenario(const std::string& text, Scenario* out, std::string* error) {
  try {
    Scenario sc;
    parse(text, sc);
    *out = std::move(sc);
    return true;
  } catch (ParseError& e) {
    if (error) *error = e.what;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return false;
}

bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream s;
  s << f.rdbuf();
  if (!parseScenario(s.str(), out, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

Scenario defaultScenario() {
  Scenario sc;
  parseScenario(defaultScenarioText(), &sc, nullptr);
  return sc;
}

}  // namespace boxsim::vehicle
