// What the PWM and VPW channels share: the parameter rule tables (a value
// from a list or a range), the filter and periodic checks with the family's
// texts, and the pin-switched parameter rule. Each function throws the
// family's CErrorException ("<label> : ...") and otherwise returns.
#pragma once

#include <cstdint>
#include <span>

#include "channel/PBase.h"

namespace j1850 {

// A parameter accepted in min..max, or (when oneOf is not empty) equal to
// one of oneOf; refusal with code, "<label> : <user>" / "<label> : <trace>".
struct Rule {
  uint32_t id;
  uint32_t min;
  uint32_t max;
  std::span<const uint32_t> oneOf;
  uint32_t code;
  const char* user;
  const char* trace;
};

// On GET_CONFIG every listed parameter passes; an unlisted one fails with
// ERR_NOT_SUPPORTED "<label> : unsupported Parameter" on both.
void checkParam(std::span<const Rule> rules, const char* label, uint32_t id, uint32_t value,
                bool isSet);

// J1962_PINS of the pin-switched classes (both pins 0 to 15, neither 4 nor
// 5; refusal names psLabel), and "no Pin selected" for every parameter but
// DATA_RATE while no pin is selected and the data-rate permission is spent.
// Returns true when the parameter was J1962_PINS (nothing more to check).
bool pinSwitchedParam(const CPBase& channel, const char* psLabel, uint32_t id, uint32_t value,
                      bool isSet);

// Filter checks (mask and pattern 1 to maxSize bytes, PASS or BLOCK) and the
// three filter commands.
void startFilter(CPBase& channel, const char* label, uint32_t maxSize, uint32_t type,
                 const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern, uint32_t filterId);
void stopFilter(CPBase& channel, const char* label, uint32_t filterId);

// The periodic commands; the caller has checked the message.
void startPeriodic(CPBase& channel, const char* label, const PASSTHRU_MSG& msg, uint32_t slot,
                   uint32_t interval);
void stopPeriodic(CPBase& channel, const char* label, uint32_t slot);

[[noreturn]] void raise(uint32_t code, const char* label, const char* user, const char* trace);

}  // namespace j1850
