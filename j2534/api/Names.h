// Names of the J2534 identifiers, flags and codes as the trace prints them.
// Every function returns the name for a known value and "UNKNOWN(0x%08X)"
// otherwise (voltages: "%lu" for plain millivolts). None of them throws
// anything but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

namespace names {

std::string protocolName(uint32_t protocolId);
std::string ioctlName(uint32_t ioctlId);
std::string parameterName(uint32_t parameterId);
// The text of a SET_CONFIG value: a name for LOOPBACK, NETWORK_LINE, PARITY,
// DATA_BITS and FIVE_BAUD_MOD, "%d" for every other parameter.
std::string parameterValueText(uint32_t parameterId, uint32_t value);
std::string filterTypeName(uint32_t filterType);
std::string voltageName(uint32_t voltage);
std::string errorName(uint32_t code);
// "(0x%08X)" followed by the names of the set bits, joined with " |".
std::string rxStatusText(uint32_t bits);
std::string txFlagsText(uint32_t bits);

// What PassThruIoctl requires of an IOCTL before handing it on.
enum class IoctlTarget { Invalid, Device, Channel };
struct IoctlInfo {
  uint32_t id;
  const char* name;  // nullptr where the trace has no name
  bool needsInput;
  bool needsOutput;
  IoctlTarget target;
};
// The entry for a known IOCTL, or an entry with target Invalid.
const IoctlInfo& ioctlInfo(uint32_t ioctlId);

}  // namespace names
