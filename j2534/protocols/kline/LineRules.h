// What the K-line, J1850 and SCI channels share: parameter rule tables, the
// plausibility check of a J1962 pin pair, and the filter and periodic
// commands whose byte layout these three families have in common.
//
// The command helpers go through the channel's executor (ExecCommand, so they
// block at most as long as it does and throw its CErrorException when the box
// does not answer); they return false when the box answered with anything
// but "OK" (one payload byte equal to 1). They never throw for a refusal:
// the caller raises its own family's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "j2534.h"

class CPBase;

namespace lineproto {

// A parameter (or a run of consecutive parameter IDs) accepted in min..max;
// a refused value fails with code and "<label> : <userText>" as the user
// text, "<label> : <traceText>" as the trace text.
struct ParamRule {
  uint32_t firstId;
  uint32_t lastId;
  uint32_t min;
  uint32_t max;
  uint32_t code;
  const char* userText;
  const char* traceText;
};

// The rule covering id, or nullptr.
const ParamRule* findRule(std::span<const ParamRule> table, uint32_t id);

// Throws the rule's refusal unless value lies in its range.
void checkValue(const ParamRule& rule, uint32_t value, const std::string& label);

// J1962_PINS (0x0000PPSS): both pin bytes 0 to 15 and neither 4 nor 5 (the
// ground pins). Equal pins are allowed; bits 16 to 31 are not examined.
bool pinsPlausible(uint32_t value);

// The mask's DataSize less its trailing zero bytes, at least 1.
uint32_t maskLength(const PASSTHRU_MSG& mask);

// One channel command on handle; the answer lands in answer.
void command(CPBase& channel, uint8_t handle, uint8_t code, const std::vector<uint8_t>& payload,
             PASSTHRU_MSG& answer, uint32_t timeoutMs, uint32_t expectedDataSize = 0);
// True when the command was answered "OK" (1000 ms per try).
bool commandOk(CPBase& channel, uint8_t handle, uint8_t code, const std::vector<uint8_t>& payload);

// Pattern (0x1C), mask (0x1D), each as index + the first L bytes (L from the
// mask; pattern bytes beyond the pattern's DataSize count as 0), then enable
// (0x17: index, type). Stops at the first command not answered "OK".
bool installFilter(CPBase& channel, uint8_t handle, uint32_t index, uint32_t type,
                   const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern);
bool stopFilter(CPBase& channel, uint8_t handle, uint32_t index);

// Start periodic (0x15): slot, 16-bit interval (little endian), the extra
// bytes, the message bytes. Stop periodic (0x16): slot.
bool startPeriodic(CPBase& channel, uint8_t handle, uint32_t slot, uint32_t interval,
                   std::span<const uint8_t> extra, const PASSTHRU_MSG& msg);
bool stopPeriodic(CPBase& channel, uint8_t handle, uint32_t slot);

// The transmit frame (0x04) of one message: flags byte, message bytes, into
// buffer (at least DataSize + 7 bytes); returns its length.
uint32_t buildTransmit(uint8_t handle, uint8_t flags, const PASSTHRU_MSG& msg, uint8_t* buffer);

}  // namespace lineproto
