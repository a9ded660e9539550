/*
 * Turns filter, periodic and transmit requests into command bytes and checks parameter values
 * against tables supplied by the caller. The filter and periodic helpers build a payload and pass
 * it through commandOk to command, which frames it and runs it on the channel's executor;
 * buildTransmit only fills the caller's buffer and sends nothing. No state is kept here, so slots,
 * filter indexes and handles are the caller's to track.
 */
#include "kline/LineRules.h"

#include <algorithm>
#include <cstring>

#include "transport/CommandFrame.h"
#include "common/ErrorException.h"
#include "channel/PBase.h"

namespace lineproto {

namespace {

constexpr uint32_t kCommandTimeoutMs = 1000;
constexpr uint32_t kGroundPin1 = 4;
constexpr uint32_t kGroundPin2 = 5;
constexpr uint32_t kHighestPin = 15;

// Both conditions count: a longer answer that begins with 1 is still taken as a refusal, and so is
// an empty one.
bool answeredOk(const PASSTHRU_MSG& a) { return a.DataSize == 1 && a.Data[0] == 1; }

}  // namespace

// The first match wins, so if two ID runs overlapped, the order of the rows would decide.
const ParamRule* findRule(std::span<const ParamRule> table, uint32_t id) {
  for (const ParamRule& rule : table)
    if (id >= rule.firstId && id <= rule.lastId) return &rule;
  return nullptr;
}

void checkValue(const ParamRule& rule, uint32_t value, const std::string& label) {
  if (value >= rule.min && value <= rule.max) return;
  J2534_THROW(rule.code, label + " : " + rule.userText, label + " : " + rule.traceText);
}

// For example, 0x0F07 passes (pins 15 and 7), while 0x0704 fails on its low byte.
bool pinsPlausible(uint32_t value) {
  for (uint32_t pin : {value & 0xFF, (value >> 8) & 0xFF})
    if (pin > kHighestPin || pin == kGroundPin1 || pin == kGroundPin2) return false;
  return true;
}

// A mask of FF 00 F0 00 00 gives 3: the zero inside stays, the trailing ones go. An all-zero mask
// gives 1, so a filter command carries at least one byte after the index.
uint32_t maskLength(const PASSTHRU_MSG& mask) {
  uint32_t length = mask.DataSize;
  while (length > 1 && mask.Data[length - 1] == 0) --length;
  return length == 0 ? 1 : length;
}

void command(CPBase& channel, uint8_t handle, uint8_t code, const std::vector<uint8_t>& payload,
             PASSTHRU_MSG& answer, uint32_t timeoutMs, uint32_t expectedDataSize) {
  const std::vector<uint8_t> f =
      buildFrame(handle, code, payload.data(), static_cast<uint16_t>(payload.size()));
  channel.ExecCommand(f.data(), static_cast<uint32_t>(f.size()), answer, timeoutMs,
                      expectedDataSize);
}

bool commandOk(CPBase& channel, uint8_t handle, uint8_t code, const std::vector<uint8_t>& payload) {
  PASSTHRU_MSG answer{};
  command(channel, handle, code, payload, answer, kCommandTimeoutMs);
  return answeredOk(answer);
}

bool installFilter(CPBase& channel, uint8_t handle, uint32_t index, uint32_t type,
                   const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern) {
  const uint32_t length = maskLength(mask);
  const auto indexByte = static_cast<uint8_t>(index);
  std::vector<uint8_t> part(length + 1, 0);
  part[0] = indexByte;
  // The zeros that part starts with pad a short pattern: with a 3-byte mask and a 1-byte pattern,
  // the last two bytes go out as 0. The mask later overwrites these same bytes, so the pattern
  // must be sent first.
  std::memcpy(part.data() + 1, pattern.Data, std::min(length, pattern.DataSize));
  if (!commandOk(channel, handle, CMD_FILTER_PATTERN, part)) return false;
  std::memcpy(part.data() + 1, mask.Data, length);
  if (!commandOk(channel, handle, CMD_FILTER_MASK, part)) return false;
  return commandOk(channel, handle, CMD_ENABLE_FILTER, {indexByte, static_cast<uint8_t>(type)});
}

bool stopFilter(CPBase& channel, uint8_t handle, uint32_t index) {
  return commandOk(channel, handle, CMD_STOP_FILTER, {static_cast<uint8_t>(index)});
}

bool startPeriodic(CPBase& channel, uint8_t handle, uint32_t slot, uint32_t interval,
                   std::span<const uint8_t> extra, const PASSTHRU_MSG& msg) {
  std::vector<uint8_t> payload{static_cast<uint8_t>(slot), static_cast<uint8_t>(interval & 0xFF),
                               static_cast<uint8_t>((interval >> 8) & 0xFF)};
  payload.insert(payload.end(), extra.begin(), extra.end());
  payload.insert(payload.end(), msg.Data, msg.Data + msg.DataSize);
  return commandOk(channel, handle, CMD_START_PERIODIC_MSG, payload);
}

bool stopPeriodic(CPBase& channel, uint8_t handle, uint32_t slot) {
  return commandOk(channel, handle, CMD_STOP_PERIODIC_MSG, {static_cast<uint8_t>(slot)});
}

uint32_t buildTransmit(uint8_t handle, uint8_t flags, const PASSTHRU_MSG& msg, uint8_t* buffer) {
  // The length field counts the flags byte as well as the message. For 300 message bytes it is
  // 301, stored as 2D 01, and the end byte lands at index 306.
  const uint32_t payload = msg.DataSize + 1;
  buffer[0] = frame::kStart;
  buffer[1] = handle;
  buffer[2] = static_cast<uint8_t>(payload & 0xFF);
  buffer[3] = static_cast<uint8_t>(payload >> 8);
  buffer[4] = CMD_TRANSMIT;
  buffer[5] = flags;
  std::memcpy(buffer + 6, msg.Data, msg.DataSize);
  buffer[6 + msg.DataSize] = frame::kEnd;
  return payload + frame::kOverhead;
}

}  // namespace lineproto
