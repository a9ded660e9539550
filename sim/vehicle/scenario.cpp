/*
 * Turns scenario text into a Scenario in two passes: the text is split into sections of key =
 * value entries, then each section becomes a bus or a unit. The unit's bus decides which rule
 * table reads its keys. Value errors travel as ParseError, pick up their line number on the way
 * out and end as false plus a message in the public functions. Rates that K-line and J1850 units
 * leave open are settled after the last section, so a bus section may follow its units. Faults are
 * applied separately, to a Scenario that is already filled.
 */
#include "vehicle/scenario.h"

#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

namespace boxsim::vehicle {

namespace {

// The can flag picks both the rate limits and the unit family: true leads to the EcuSpec rules,
// false to one of the line tables.
struct BusName {
  const char* name;
  bool can;
  uint32_t rate;  // when the scenario gives none
};
// A new bus needs an entry here, and a non-CAN one also a branch in applyUnit, whose last else
// treats whatever is left as SCI. Keep the array size equal to the entries: a spare element would
// have a null name, which the lookups compare with a std::string.
constexpr std::array<BusName, 7> kBuses{{
    {"CAN1", true, 500000}, {"CAN2", true, 500000}, {"SWCAN", true, 33333},
    {"KLINE", false, 10400}, {"VPW", false, 10400}, {"PWM", false, 41600}, {"SCI", false, 7812},
}};
constexpr size_t kMaxDid = 4092;  // 62, the identifier and 4092 bytes fill 4095
constexpr size_t kMaxPid = 8;
// 16 MiB, so the largest value a flash key accepts is 16777216.
constexpr uint32_t kMaxFlash = 16u << 20;

bool knownBus(const std::string& n) {
  for (const auto& b : kBuses)
    if (n == b.name) return true;
  return false;
}
// An unknown name gives false as well, so a caller that must tell the two cases apart asks
// knownBus first.
bool isCanBus(const std::string& n) {
  for (const auto& b : kBuses)
    if (n == b.name) return b.can;
  return false;
}
uint32_t defaultRate(const std::string& n) {
  for (const auto& b : kBuses)
    if (n == b.name) return b.rate;
  return 0;
}

// Value parsers throw this with bare text, and the caller that knows the line throws a new one
// with the number in front. It does not derive from std::exception, so parseScenario catches it
// separately.
struct ParseError {
  std::string what;
};

// Also removes the carriage return that std::getline leaves on lines ending in CR LF. The casts
// matter because std::isspace is undefined for negative char values.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts a comment (# or ;) that is not inside double quotes.
std::string stripComment(const std::string& s) {
  // An unclosed quote keeps the rest of the line, comment included, so dataValue can report the
  // unterminated text.
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (!quoted && (s[i] == '#' || s[i] == ';')) return s.substr(0, i);
  }
  return s;
}

// Accepts digits alone, without sign or inner spaces, and in base 16 an optional 0x. For example
// "0x7E0" becomes 7 * 256 + 14 * 16 + 0 = 2016.
uint32_t parseNumber(const std::string& v, int base, uint32_t max, const char* what) {
  std::string t = v;
  // A bare "0x" is too short to be stripped, so it fails below at the 'x' instead of passing as an
  // empty number.
  if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // The ten digits are counted after the prefix and include leading zeros, so eleven zeros are
  // refused.
  if (t.empty() || t.size() > 10) throw ParseError{std::string("bad ") + what + " '" + v + "'"};
  uint64_t n = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw ParseError{std::string("bad ") + what + " '" + v + "'"};
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after every digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow.
    if (n > max) throw ParseError{std::string(what) + " out of range '" + v + "'"};
  }
  return static_cast<uint32_t>(n);
}

// The limit is the largest 29-bit identifier. Whether a unit uses 11 or 29 bits is settled later,
// in buildEcu.
uint32_t hexId(const std::string& v) { return parseNumber(v, 16, 0x1FFFFFFF, "identifier"); }
uint32_t decimal(const std::string& v, uint32_t max) { return parseNumber(v, 10, max, "number"); }
uint8_t hexByte(const std::string& v) { return static_cast<uint8_t>(parseNumber(v, 16, 0xFF, "byte")); }

// Accepts 5000 to 1000000, both included. The lower bound is tested here because parseNumber knows
// just a maximum.
uint32_t canRate(const std::string& v) {
  const uint32_t rate = decimal(v, 1000000);
  if (rate < 5000) throw ParseError{"bit rate out of range '" + v + "'"};
  return rate;
}

// Accepts 10 to 250000. As 0 can never come out of here, applyUnit can use it to mark a rate that
// was not given.
uint32_t lineRate(const std::string& v) {
  const uint32_t rate = decimal(v, 250000);
  if (rate < 10) throw ParseError{"bit rate out of range '" + v + "'"};
  return rate;
}

// The value is 7 plus the position in the array, from 7 for SCI_A_ENGINE to 10 for SCI_B_TRANS, so
// the order of the names must not change.
uint8_t sciChannel(const std::string& v) {
  static const std::array<const char*, 4> names{"SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};
  for (size_t i = 0; i < names.size(); ++i)
    if (v == names[i]) return static_cast<uint8_t>(7 + i);
  throw ParseError{"unknown SCI channel '" + v + "'"};
}

// The words are case-sensitive: "Yes" is an error, not true.
bool yesNo(const std::string& v) {
  if (v == "yes" || v == "1" || v == "on") return true;
  if (v == "no" || v == "0" || v == "off") return false;
  throw ParseError{"expected yes or no, got '" + v + "'"};
}

// Data: "fill N" (bytes 00 01 02 ...), or hex bytes (spaces between them
// allowed) and "text" in double quotes, in any mix: 5A 90 "VIN".
std::vector<uint8_t> dataValue(const std::string& v, size_t max) {
  std::vector<uint8_t> out;
  // The space belongs to the prefix. A lone "fill" goes on as hex data and fails there at the 'i'.
  if (v.rfind("fill ", 0) == 0) {
    const uint32_t n = decimal(trim(v.substr(5)), 1u << 20);
    // Checked before the resize, so an excessive count allocates nothing.
    if (n > max) throw ParseError{"data longer than " + std::to_string(max) + " bytes"};
    out.resize(n);
    // The pattern repeats after 256 bytes: byte 255 is FF and byte 256 is 00 again.
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
  }
  std::string digits;
  // Digits are collected across spaces, so "5A90" and "5 A 90" give the same two bytes. The count
  // must be even at each opening quote and at the end. A 0x prefix does not work in data: "0x"
  // would be taken as a pair and fails at the 'x'.
  auto flushHex = [&] {
    if (digits.size() % 2 != 0) throw ParseError{"bad hex data '" + v + "'"};
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(hexByte(digits.substr(i, 2)));
    digits.clear();
  };
  // Quotes set this too, so "" in quotes is valid data of zero bytes, while a blank string is an
  // error.
  bool any = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') {
      // Digits before the text must go out first, or the bytes would land in the wrong order.
      flushHex();
      // Text ends at the next quote; there is no escape, so a quote itself has to be written as
      // hex 22.
      const size_t close = v.find('"', i + 1);
      if (close == std::string::npos) throw ParseError{"unterminated text in '" + v + "'"};
      out.insert(out.end(), v.begin() + static_cast<long>(i) + 1, v.begin() + static_cast<long>(close));
      // Continues behind the closing quote, which would otherwise open another text.
      i = close;
      any = true;
    } else if (!std::isspace(static_cast<unsigned char>(v[i]))) {
      digits += v[i];
      any = true;
    }
  }
  flushHex();
  if (!any) throw ParseError{"bad hex data '" + v + "'"};
  // The limit applies to the resulting bytes, not to the characters written.
  if (out.size() > max) throw ParseError{"data longer than " + std::to_string(max) + " bytes"};
  return out;
}

std::vector<uint8_t> twoBytes(const std::string& v) {
  auto b = dataValue(v, 2);
  // Longer data has already failed in dataValue, so this catches zero or one byte.
  if (b.size() != 2) throw ParseError{"expected two bytes, got '" + v + "'"};
  return b;
}

using EcuKey = std::function<void(EcuSpec&, const std::string& suffix, const std::string& value)>;
// One line of the key table: findRule picks the rule by key, and apply parses the value and stores
// it in the unit. The suffix is empty for keys without a trailing dot.
struct EcuRule {
  const char* key;  // a key ending in '.' takes a suffix (pid.0C)
  EcuKey apply;
};

// answer.<request bytes in hex> = <answer bytes>: a raw pattern.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> rawPattern(const std::string& suffix,
                                                                 const std::string& value) {
  // The request may use every form dataValue knows. Because sections() ends the key at the first
  // '=', text in the request cannot contain that character.
  auto request = dataValue(suffix, kMaxDid);
  return {std::move(request), dataValue(value, kMaxDid)};
}

// Built at the first call and kept for the life of the program, so findRule may return pointers
// into it. A repeated key replaces the earlier value, except answer., which inserts into a map and
// so keeps the first answer for a request.
const std::vector<EcuRule>& ecuRules() {
  static const std::vector<EcuRule> rules{
      {"request", [](EcuSpec& e, const std::string&, const std::string& v) { e.requestId = hexId(v); }},
      {"response", [](EcuSpec& e, const std::string&, const std::string& v) { e.responseId = hexId(v); }},
      {"functional", [](EcuSpec& e, const std::string&, const std::string& v) { e.functionalId = hexId(v); }},
      {"ids",
       [](EcuSpec& e, const std::string&, const std::string& v) {
         // "11" does not force short identifiers: buildEcu turns the flag on again when an
         // identifier is above 0x7FF.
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
      {"overflow", [](EcuSpec& e, const std::string&, const std::string& v) { e.overflow = yesNo(v); }},
      {"flowControl", [](EcuSpec& e, const std::string&, const std::string& v) { e.flowControl = yesNo(v); }},
      {"stopAfterFrames", [](EcuSpec& e, const std::string&, const std::string& v) { e.stopAfterFrames = decimal(v, 1000); }},
      {"bitrate", [](EcuSpec& e, const std::string&, const std::string& v) { e.bitRate = canRate(v); }},
      {"vin",
       [](EcuSpec& e, const std::string&, const std::string& v) {
         // The value needs quotes to be read as text; without them it is taken as hex and must
         // then give 17 bytes.
         const std::vector<uint8_t> vin = dataValue(v, 17);
         if (vin.size() != 17) throw ParseError{"a VIN has 17 characters"};
         e.vin.assign(vin.begin(), vin.end());
       }},
      {"pid.", [](EcuSpec& e, const std::string& s, const std::string& v) { e.pids[hexByte(s)] = dataValue(v, kMaxPid); }},
      {"did.",
       [](EcuSpec& e, const std::string& s, const std::string& v) {
         // Stored by number, so did.F190 and did.0xF190 name the same entry.
         e.dids[static_cast<uint16_t>(parseNumber(s, 16, 0xFFFF, "data identifier"))] = dataValue(v, kMaxDid);
       }},
      {"answer.", [](EcuSpec& e, const std::string& s, const std::string& v) { e.raw.insert(rawPattern(s, v)); }},
      {"pending.", [](EcuSpec& e, const std::string& s, const std::string& v) { e.pending[hexByte(s)] = decimal(v, 1000); }},
      {"pendingInterval", [](EcuSpec& e, const std::string&, const std::string& v) { e.pendingIntervalMs = decimal(v, 60000); }},
      {"seed", [](EcuSpec& e, const std::string&, const std::string& v) { e.seed = static_cast<uint16_t>(parseNumber(v, 16, 0xFFFF, "seed")); }},
      {"flash", [](EcuSpec& e, const std::string&, const std::string& v) { e.flashBytes = decimal(v, kMaxFlash); }},
      {"silent", [](EcuSpec& e, const std::string&, const std::string& v) { e.silent = yesNo(v); }},
      {"late", [](EcuSpec& e, const std::string&, const std::string& v) { e.lateMs = decimal(v, 60000); }},
  };
  return rules;
}

// Keys of the units on the low-speed lines. Each family's rule table works
// on its own unit configuration; the keys every family shares come first.
template <class Unit>
struct LineRule {
  const char* key;
  std::function<void(Unit&, const std::string& suffix, const std::string& value)> apply;
};

// A template because the three configurations are separate types. Each must offer obd.pids,
// obd.raw, silent and lateMs.
template <class Unit>
std::vector<LineRule<Unit>> sharedLineRules() {
  return {
      {"pid.", [](Unit& u, const std::string& s, const std::string& v) { u.obd.pids[hexByte(s)] = dataValue(v, kMaxPid); }},
      {"answer.", [](Unit& u, const std::string& s, const std::string& v) { u.obd.raw.insert(rawPattern(s, v)); }},
      {"silent", [](Unit& u, const std::string&, const std::string& v) { u.silent = yesNo(v); }},
      {"late", [](Unit& u, const std::string&, const std::string& v) { u.lateMs = decimal(v, 60000); }},
  };
}

// The key p1 is written in milliseconds but kept in microseconds, so 5 is stored as 5000. The
// other times are stored in the milliseconds they are written in.
const std::vector<LineRule<kline::UnitConfig>>& klineRules() {
  using U = kline::UnitConfig;
  // The lambda runs once, when the static is initialized, and joins the shared and the family's
  // own rules into one table.
  static const std::vector<LineRule<U>> rules = [] {
    auto r = sharedLineRules<U>();
    const std::vector<LineRule<U>> own{
        {"address", [](U& u, const std::string&, const std::string& v) { u.address = hexByte(v); }},
        {"bitrate", [](U& u, const std::string&, const std::string& v) { u.baud = lineRate(v); }},
        {"fiveBaud", [](U& u, const std::string&, const std::string& v) { u.answersFiveBaud = yesNo(v); }},
        {"fastInit", [](U& u, const std::string&, const std::string& v) { u.answersFastInit = yesNo(v); }},
        {"keyBytes",
         [](U& u, const std::string&, const std::string& v) {
           const auto k = twoBytes(v);
           u.keyByte1 = k[0];
           u.keyByte2 = k[1];
         }},
        {"fastKeyBytes",
         [](U& u, const std::string&, const std::string& v) {
           const auto k = twoBytes(v);
           u.fastKeyByte1 = k[0];
           u.fastKeyByte2 = k[1];
         }},
        {"w1", [](U& u, const std::string&, const std::string& v) { u.w1Ms = decimal(v, 60000); }},
        {"w2", [](U& u, const std::string&, const std::string& v) { u.w2Ms = decimal(v, 60000); }},
        {"w3", [](U& u, const std::string&, const std::string& v) { u.w3Ms = decimal(v, 60000); }},
        {"w4", [](U& u, const std::string&, const std::string& v) { u.w4Ms = decimal(v, 60000); }},
        {"p1", [](U& u, const std::string&, const std::string& v) { u.p1Us = decimal(v, 1000) * 1000; }},
        {"p2", [](U& u, const std::string&, const std::string& v) { u.p2Ms = decimal(v, 60000); }},
        {"p3max", [](U& u, const std::string&, const std::string& v) { u.p3MaxMs = decimal(v, 600000); }},
        {"brokenByte", [](U& u, const std::string&, const std::string& v) { u.brokenByte = static_cast<int>(decimal(v, 300)); }},
        {"idCode", [](U& u, const std::string&, const std::string& v) { u.idCode = dataValue(v, 80); }},
        {"subKeyBytes",
         [](U& u, const std::string&, const std::string& v) {
           const auto k = twoBytes(v);
           u.subKeyByte1 = k[0];
           u.subKeyByte2 = k[1];
         }},
        {"blockAck", [](U& u, const std::string&, const std::string& v) { u.blockAck = dataValue(v, 80); }},
    };
    // findRule takes the first match, so an own rule with the same key as a shared one would never
    // be reached.
    r.insert(r.end(), own.begin(), own.end());
    return r;
  }();
  return rules;
}

// VPW and PWM units share this table; applyUnit decides which list the finished unit joins.
const std::vector<LineRule<j1850::UnitConfig>>& j1850Rules() {
  using U = j1850::UnitConfig;
  static const std::vector<LineRule<U>> rules = [] {
    auto r = sharedLineRules<U>();
    const std::vector<LineRule<U>> own{
        {"address", [](U& u, const std::string&, const std::string& v) { u.address = hexByte(v); }},
        {"bitrate", [](U& u, const std::string&, const std::string& v) { u.bitRate = lineRate(v); }},
        {"p2", [](U& u, const std::string&, const std::string& v) { u.responseMs = decimal(v, 60000); }},
    };
    r.insert(r.end(), own.begin(), own.end());
    return r;
  }();
  return rules;
}

// There is no bitrate rule because applyUnit refuses that key beforehand with a clearer message.
const std::vector<LineRule<sci::UnitConfig>>& sciRules() {
  using U = sci::UnitConfig;
  static const std::vector<LineRule<U>> rules = [] {
    auto r = sharedLineRules<U>();
    const std::vector<LineRule<U>> own{
        {"channel", [](U& u, const std::string&, const std::string& v) { u.channel = sciChannel(v); }},
        {"p2", [](U& u, const std::string&, const std::string& v) { u.responseMs = decimal(v, 60000); }},
    };
    r.insert(r.end(), own.begin(), own.end());
    return r;
  }();
  return rules;
}

// Finds the rule of a key (exact, or a prefix rule "pid." with a suffix).
template <class Rule>
const Rule* findRule(const std::vector<Rule>& rules, const std::string& key, std::string* suffix) {
  // The first match wins. The result points into the given table, which must therefore outlive it.
  for (const auto& r : rules) {
    const std::string k = r.key;
    if (k.back() == '.') {
      // The key must be longer than the prefix, so "pid." alone is unknown. "pid.0C" matches with
      // the suffix "0C", while "pendingInterval" cannot match "pending." because of the dot.
      if (key.size() > k.size() && key.compare(0, k.size(), k) == 0) {
        *suffix = key.substr(k.size());
        return &r;
      }
    } else if (key == k) {
      suffix->clear();
      return &r;
    }
  }
  return nullptr;
}

// Keeps the line number because values are parsed in the second pass, when the text itself is no
// longer at hand.
struct Entry {
  std::string key, value;
  int line;
};

// Entries stay in file order, which decides which of two equal keys wins.
struct Section {
  enum class Kind { Bus, Unit } kind;
  std::string name;
  int line;
  std::vector<Entry> entries;
};

template <class Unit, class Rule>
Unit buildUnit(const std::string& name, const std::vector<Entry>& entries, const std::vector<Rule>& rules) {
  Unit u;
  u.name = name;
  // A unit that lists PIDs answers those alone, not the default ones.
  for (const Entry& e : entries)
    if (e.key.rfind("pid.", 0) == 0) u.obd.pids.clear();
  // Clearing needed a loop of its own: done here, each pid. line would wipe the ones applied
  // before it.
  for (const Entry& e : entries) {
    // applyUnit has already used this key to choose the table, and no table lists it.
    if (e.key == "bus") continue;
    try {
      std::string suffix;
      const Rule* r = findRule(rules, e.key, &suffix);
      if (!r) throw ParseError{"unknown key '" + e.key + "'"};
      r->apply(u, suffix, e.value);
    } catch (ParseError& err) {
      throw ParseError{"line " + std::to_string(e.line) + ": " + err.what};
    }
  }
  return u;
}

// Tells a rate that was written from one that merely comes with the configuration's defaults.
bool hasKey(const std::vector<Entry>& entries, const std::string& key) {
  for (const Entry& e : entries)
    if (e.key == key) return true;
  return false;
}

void checkEcu(const EcuSpec& e) {
  // 0 means not given, so an identifier written as 0 is reported as missing too. The functional
  // identifier stays optional.
  if (e.requestId == 0 || e.responseId == 0) throw ParseError{"unit '" + e.name + "' needs request and response"};
  if (e.requestAddress.has_value() != e.responseAddress.has_value())
    throw ParseError{"unit '" + e.name + "' needs both requestAddress and responseAddress"};
}

// Works like buildUnit, but has no default PIDs to clear, as an EcuSpec starts with none, and it
// checks the finished unit.
EcuSpec buildEcu(const Section& sec, const std::string& bus) {
  EcuSpec e;
  e.name = sec.name;
  e.bus = bus;
  for (const Entry& en : sec.entries) {
    if (en.key == "bus") continue;
    try {
      std::string suffix;
      const EcuRule* r = findRule(ecuRules(), en.key, &suffix);
      if (!r) throw ParseError{"unknown key '" + en.key + "'"};
      r->apply(e, suffix, en.value);
    } catch (ParseError& err) {
      throw ParseError{"line " + std::to_string(en.line) + ": " + err.what};
    }
  }
  // An identifier beyond 11 bits makes the unit a 29-bit one.
  if (e.requestId > 0x7FF || e.responseId > 0x7FF || e.functionalId.value_or(0) > 0x7FF) e.extendedIds = true;
  // The check waits until all entries are applied because keys may come in any order. No single
  // entry is at fault, so the message names the line of the section header.
  try {
    checkEcu(e);
  } catch (ParseError& err) {
    throw ParseError{"line " + std::to_string(sec.line) + ": " + err.what};
  }
  return e;
}

// Pass 1: sections and their key = value lines (the text's form).
std::vector<Section> sections(const std::string& text) {
  std::vector<Section> out;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    // Counted before blank and comment lines are skipped, so messages match the line in an editor.
    ++lineNo;
    try {
      // The comment goes first, so that the spaces in front of it are trimmed as well.
      const std::string line = trim(stripComment(raw));
      if (line.empty()) continue;
      if (line.front() == '[') {
        if (line.back() != ']') throw ParseError{"unterminated section header"};
        // One character cannot be both brackets, so the line has at least two here and size() - 2
        // cannot wrap around.
        std::istringstream h(line.substr(1, line.size() - 2));
        std::string kind, name, extra;
        // The third word exists to catch surplus text such as [bus CAN1 fast]; a missing name
        // simply stays empty.
        h >> kind >> name >> extra;
        if (name.empty() || !extra.empty()) throw ParseError{"section header must be [bus NAME] or [ecu NAME]"};
        if (kind == "bus") {
          if (!knownBus(name)) throw ParseError{"unknown bus '" + name + "'"};
          out.push_back({Section::Kind::Bus, name, lineNo, {}});
        } else if (kind == "ecu") {
          // Names must be unique across all buses because applyFault looks for a unit by name
          // alone.
          for (const auto& s : out)
            if (s.kind == Section::Kind::Unit && s.name == name) throw ParseError{"unit '" + name + "' defined twice"};
          out.push_back({Section::Kind::Unit, name, lineNo, {}});
        } else {
          throw ParseError{"unknown section '" + kind + "'"};
        }
        continue;
      }
      // Splits at the first '=', so later ones belong to the value.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) throw ParseError{"expected key = value"};
      const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      // Data of zero bytes therefore has to be written as a pair of quotes.
      if (key.empty() || value.empty()) throw ParseError{"expected key = value"};
      if (out.empty()) throw ParseError{"key outside a section"};
      out.back().entries.push_back({key, value, lineNo});
    } catch (ParseError& e) {
      throw ParseError{"line " + std::to_string(lineNo) + ": " + e.what};
    }
  }
  return out;
}

void applyBus(const Section& sec, Scenario& sc) {
  // Starts from the table's rate, so a section without bitrate, even an empty one, is complete.
  BusSpec b{sec.name, defaultRate(sec.name), 0};
  for (const Entry& e : sec.entries) {
    try {
      if (e.key == "bitrate")
        b.bitRate = isCanBus(sec.name) ? canRate(e.value) : lineRate(e.value);
      else if (e.key == "errorFrames" && isCanBus(sec.name))
        b.errorFrames = decimal(e.value, 100000);
      else
        throw ParseError{"unknown key '" + e.key + "'"};
    } catch (ParseError& err) {
      throw ParseError{"line " + std::to_string(e.line) + ": " + err.what};
    }
  }
  // A repeated section adds another entry, and Scenario::bus returns the first.
  sc.buses.push_back(b);
}

void applyUnit(const Section& sec, Scenario& sc) {
  // The bus key may stand anywhere in the section and the last one wins, so it is looked up before
  // the other keys are applied.
  std::string bus = "CAN1";
  for (const Entry& e : sec.entries) {
    if (e.key != "bus") continue;
    if (!knownBus(e.value)) throw ParseError{"line " + std::to_string(e.line) + ": unknown bus '" + e.value + "'"};
    bus = e.value;
  }
  // Each family has its own configuration type and list, so the bus must be known before the unit
  // can be built.
  if (isCanBus(bus)) {
    sc.ecus.push_back(buildEcu(sec, bus));
  } else if (bus == "KLINE") {
    sc.kline.push_back(buildUnit<kline::UnitConfig>(sec.name, sec.entries, klineRules()));
    if (!hasKey(sec.entries, "bitrate")) sc.kline.back().baud = 0;  // the line's, resolved below
  } else if (bus == "VPW" || bus == "PWM") {
    auto u = buildUnit<j1850::UnitConfig>(sec.name, sec.entries, j1850Rules());
    if (!hasKey(sec.entries, "bitrate")) u.bitRate = 0;
    (bus == "VPW" ? sc.vpw : sc.pwm).push_back(std::move(u));
  } else {
    // Looked for ahead of the table so that the message gives the reason instead of "unknown key".
    for (const Entry& e : sec.entries)
      if (e.key == "bitrate")
        throw ParseError{"line " + std::to_string(e.line) + ": SCI units answer at the tester's rate"};
    sc.sci.push_back(buildUnit<sci::UnitConfig>(sec.name, sec.entries, sciRules()));
  }
}

void parse(const std::string& text, Scenario& sc) {
  for (const Section& sec : sections(text)) {
    if (sec.kind == Section::Kind::Bus)
      applyBus(sec, sc);
    else
      applyUnit(sec, sc);
  }
  // Units without a rate of their own run at their line's.
  auto rateOf = [&](const char* bus) {
    // A bus without a section has no BusSpec, and its units then take the table's rate: 10400 for
    // KLINE.
    const BusSpec* b = sc.bus(bus);
    return static_cast<double>(b ? b->bitRate : defaultRate(bus));
  };
  for (auto& u : sc.kline)
    if (u.baud == 0) u.baud = rateOf("KLINE");
  for (auto& u : sc.vpw)
    if (u.bitRate == 0) u.bitRate = rateOf("VPW");
  for (auto& u : sc.pwm)
    if (u.bitRate == 0) u.bitRate = rateOf("PWM");
}

}  // namespace

bool parseScenario(const std::string& text, Scenario* out, std::string* error) {
  try {
    // Filled apart from *out, so an error half-way leaves the caller's scenario as it was.
    Scenario sc;
    parse(text, sc);
    *out = std::move(sc);
    return true;
  } catch (ParseError& e) {
    if (error) *error = e.what;
  } catch (const std::exception& e) {
    // Library failures such as std::bad_alloc end here, so the callers see a false return instead.
    if (error) *error = e.what();
  }
  return false;
}

bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
  // Binary mode passes the bytes on unchanged; trim deals with the line ends.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream s;
  // An empty file sets the fail bit of s, but s.str() is still an empty string, which parses as a
  // scenario without buses or units.
  s << f.rdbuf();
  if (!parseScenario(s.str(), out, error)) {
    // *error can be extended because parseScenario fills it on each of its failing paths.
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool applyFault(Scenario& sc, const std::string& spec, std::string* error) {
  std::vector<std::string> parts;
  // Splits at every colon and keeps empty parts: "late:ECM:50" gives three, "silent:" gives two
  // with an empty name. An empty spec still gives one part, so parts[0] exists.
  for (size_t at = 0;;) {
    const size_t colon = spec.find(':', at);
    parts.push_back(spec.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  // Returns false every time, so a caller can report and leave in one statement.
  auto fail = [&](const std::string& what) {
    if (error) *error = "fault '" + spec + "': " + what;
    return false;
  };
  try {
    const std::string& kind = parts[0];
    // An unknown kind is expected to have three parts. With another count it gets the usage text;
    // with three it reaches "unknown fault" below.
    const size_t want = kind == "silent" ? 2 : 3;
    if (parts.size() != want) return fail("expected silent:UNIT, late:UNIT:MS, broken-byte:UNIT:N or error-frames:BUS:N");
    if (kind == "error-frames") {
      if (!isCanBus(parts[1])) return fail("not a CAN bus");
      // Parsed before anything is changed, so a bad number leaves the scenario untouched.
      const uint32_t n = decimal(parts[2], 100000);
      for (auto& b : sc.buses)
        if (b.name == parts[1]) {
          b.errorFrames = n;
          return true;
        }
      // A bus the scenario has no section for gets an entry with its default rate, to carry the
      // fault.
      sc.buses.push_back({parts[1], defaultRate(parts[1]), n});
      return true;
    }
    // The unit of that name on whichever bus it is.
    auto apply = [&](auto& units) {
      // Generic because the lists hold different types; all of them have name, silent and lateMs.
      // False means that no unit here has the name, so the next list is tried.
      for (auto& u : units) {
        if (u.name != parts[1]) continue;
        if (kind == "silent") u.silent = true;
        else if (kind == "late") u.lateMs = decimal(parts[2], 60000);
        else return false;
        return true;
      }
      return false;
    };
    // Handled apart because brokenByte exists in the K-line configuration alone.
    if (kind == "broken-byte") {
      for (auto& u : sc.kline)
        if (u.name == parts[1]) {
          u.brokenByte = static_cast<int>(decimal(parts[2], 300));
          return true;
        }
      return fail("no K-line unit of that name");
    }
    // Must come before the search: for an unknown kind apply returns false even for a matching
    // unit, and the message would blame the name.
    if (kind != "silent" && kind != "late") return fail("unknown fault");
    // Stops at the first list that holds the name.
    if (apply(sc.ecus) || apply(sc.kline) || apply(sc.vpw) || apply(sc.pwm) || apply(sc.sci)) return true;
    return fail("no unit of that name");
  } catch (ParseError& e) {
    return fail(e.what);
  }
}

// The pointer goes into the buses vector, so adding a bus, as applyFault may do, can leave it
// dangling.
const BusSpec* Scenario::bus(const std::string& name) const {
  for (const auto& b : buses)
    if (b.name == name) return &b;
  return nullptr;
}

Scenario defaultScenario() {
  Scenario sc;
  // The result is ignored: were the text refused, sc would simply stay empty.
  parseScenario(defaultScenarioText(), &sc, nullptr);
  return sc;
}

}  // namespace boxsim::vehicle
