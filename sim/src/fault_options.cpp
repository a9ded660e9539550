/*
 * Parses fault options, from an argument list or from the words of a fault command, and applies
 * them to a Faults object. takeFaultOption reads one option and its value; parseFaultWords calls
 * it until the words are used up and hands over the result only if all of them were good.
 */
#include "boxsim/fault_options.h"

#include <cstdlib>

namespace boxsim {

namespace {

bool number(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // Base 0 also accepts 0x for hexadecimal and a leading 0 for octal, so "010" is 8. strtoul would
  // negate a number with a minus sign instead of refusing it, hence the test for '-'.
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool hexBytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  // Collected apart, so a bad digit pair leaves *out alone. "01ff" appends 1 and 255, and a
  // repeated --garbage adds to the earlier bytes.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t v = 0;
    if (!number("0x" + text.substr(i, 2), &v)) return false;
    bytes.push_back(static_cast<uint8_t>(v));
  }
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace

bool FaultOptions::empty() const {
  // The numeric options count as given even when their value is 0, so "--drop 0" is a valid way to
  // end dropping.
  return !drop && !delayMs && !duplicate && !corruptOffset && !unplugAfter && garbage.empty() &&
         !silent && !clear;
}

void FaultOptions::applyTo(Faults& f) const {
  // Clearing must come first, or it would wipe the faults set below: "clear --drop 2" ends with
  // just the drop.
  if (clear) f.clear();
  if (drop) f.dropAnswers(*drop);
  if (delayMs) f.delayAnswers(*delayMs);
  if (duplicate) f.duplicateAnswers(*duplicate);
  if (corruptOffset) f.corruptNextAnswer(*corruptOffset);
  if (!garbage.empty()) f.injectGarbage(garbage);
  if (silent) f.setSilent(true);
  if (unplugAfter) f.unplugAfterAnswers(*unplugAfter);
}

// True means the option was recognised, not that its value was good; the caller must check *error
// as well. On return *i stands on the last word used, so the caller's loop steps on by one.
bool takeFaultOption(const std::vector<std::string>& args, size_t* i, FaultOptions* out,
                     std::string* error) {
  const std::string& a = args[*i];
  std::optional<uint32_t>* numeric = a == "--drop"           ? &out->drop
                                     : a == "--delay"        ? &out->delayMs
                                     : a == "--duplicate"    ? &out->duplicate
                                     : a == "--corrupt"      ? &out->corruptOffset
                                     : a == "--unplug-after" ? &out->unplugAfter
                                                             : nullptr;
  if (a == "--silent") {
    out->silent = true;
    return true;
  }
  if (numeric == nullptr && a != "--garbage") return false;
  if (*i + 1 >= args.size()) {
    *error = "missing value for " + a;
    return true;
  }
  const std::string& value = args[++*i];
  uint32_t v = 0;
  if (numeric != nullptr) {
    if (number(value, &v)) *numeric = v;
    else *error = "bad value for " + a + ": " + value;
  } else if (!hexBytes(value, &out->garbage)) {
    *error = "bad value for " + a + " (hex bytes expected): " + value;
  }
  return true;
}

bool parseFaultWords(const std::vector<std::string>& words, FaultOptions* out, std::string* error) {
  FaultOptions parsed;
  size_t i = 0;
  // "clear" is accepted only as the first word; further on it is an unknown option.
  if (!words.empty() && words[0] == "clear") {
    parsed.clear = true;
    i = 1;
  }
  for (; i < words.size(); ++i) {
    std::string bad;
    if (!takeFaultOption(words, &i, &parsed, &bad)) bad = "unknown fault option " + words[i];
    if (!bad.empty()) {
      *error = bad;
      return false;
    }
  }
  if (parsed.empty()) {
    *error = "no fault given (fault clear | fault --drop N ...)";
    return false;
  }
  *out = parsed;
  return true;
}

}  // namespace boxsim
