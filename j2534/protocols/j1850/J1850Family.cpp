/*
 * Carries the checks and box commands that the two J1850 channel families have in common, so each
 * channel passes in only its label, limits and rule table. Bad input is refused before a command
 * goes out, and a command the box does not confirm turns into an exception through raise. The
 * functions keep no state of their own: the handle, pin selection and name come from the channel
 * they are given.
 */
#include "j1850/J1850Family.h"

#include <algorithm>
#include <string>

#include "common/ErrorException.h"
#include "kline/LineRules.h"

namespace j1850 {

// Callers rely on this not returning: checkParam, for one, dereferences its iterator right after
// the raise for the not-found case.
void raise(uint32_t code, const char* label, const char* user, const char* trace) {
  const std::string l(label);
  J2534_THROW(code, l + " : " + user, l + " : " + trace);
}

void checkParam(std::span<const Rule> rules, const char* label, uint32_t id, uint32_t value,
                bool isSet) {
  const auto rule = std::find_if(rules.begin(), rules.end(), [id](const Rule& r) { return r.id == id; });
  if (rule == rules.end())
    raise(ERR_NOT_SUPPORTED, label, "unsupported Parameter", "unsupported Parameter");
  if (!isSet) return;
  // An empty oneOf selects the range test, otherwise only the list counts and min and max are
  // ignored. A DATA_RATE row with min 0, max 0 and a rate list therefore still accepts 41600.
  const bool accepted =
      rule->oneOf.empty() ? (value >= rule->min && value <= rule->max)
                          : std::find(rule->oneOf.begin(), rule->oneOf.end(), value) != rule->oneOf.end();
  if (!accepted) raise(rule->code, label, rule->user, rule->trace);
}

bool pinSwitchedParam(const CPBase& channel, const char* psLabel, uint32_t id, uint32_t value,
                      bool isSet) {
  // The pins are settled here in full, so a true result tells the caller to skip its own rule
  // table. A read returns true without looking at value.
  if (id == J1962_PINS) {
    if (isSet && !lineproto::pinsPlausible(value))
      raise(ERR_PIN_INVALID, psLabel, "Value invalid", "J1962_PINS invalid value");
    return true;
  }
  // This refusal carries the channel's own name, while the pin refusal above uses psLabel.
  if (id != DATA_RATE && !channel.pinsSelected() && !channel.dataRateBeforePinsAllowed())
    raise(ERR_PIN_INVALID, channel.name().c_str(), "no Pin selected", "no Pin selected");
  return false;
}

void startFilter(CPBase& channel, const char* label, uint32_t maxSize, uint32_t type,
                 const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern, uint32_t filterId) {
  // The null test has to come first because the size tests read through both pointers.
  if (mask == nullptr || pattern == nullptr)
    raise(ERR_NULL_PARAMETER, label, "invalid Filter", "invalid Filter");
  if (mask->DataSize < 1 || mask->DataSize > maxSize)
    raise(ERR_INVALID_MSG, label, "invalid Maskmessageformat", "invalid Maskmessageformat");
  if (pattern->DataSize < 1 || pattern->DataSize > maxSize)
    raise(ERR_INVALID_MSG, label, "invalid Patternmessageformat", "invalid Patternmessageformat");
  if (type != PASS_FILTER && type != BLOCK_FILTER)
    raise(ERR_FAILED, label, "invalid Filtertype", "invalid Filtertype");
  if (!lineproto::installFilter(channel, channel.Handle(), filterId, type, *mask, *pattern))
    raise(ERR_FAILED, label, "Hardware could not enable filter", "Hardware could not enable filter");
}

void stopFilter(CPBase& channel, const char* label, uint32_t filterId) {
  if (!lineproto::stopFilter(channel, channel.Handle(), filterId))
    raise(ERR_FAILED, label, "Hardware could not stop message filter",
          "Hardware could not stop message filter");
}

void startPeriodic(CPBase& channel, const char* label, const PASSTHRU_MSG& msg, uint32_t slot,
                   uint32_t interval) {
  if (!lineproto::startPeriodic(channel, channel.Handle(), slot, interval, {}, msg))
    raise(ERR_FAILED, label, "Hardware could not start periodic transmitter",
          "Hardware could not start periodic transmitter");
}

void stopPeriodic(CPBase& channel, const char* label, uint32_t slot) {
  if (!lineproto::stopPeriodic(channel, channel.Handle(), slot))
    raise(ERR_FAILED, label, "Hardware could not stop periodic transmitter",
          "Hardware could not stop periodic transmitter");
}

}  // namespace j1850
