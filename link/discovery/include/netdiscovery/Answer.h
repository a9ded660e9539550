// The "SCTKV I-AM" answer of a network box to the discovery query: the
// datagram "SCTKV I-AM", one separating character, then address, IP port,
// Tk port, serial number, device name and state separated by white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netdisc {

inline constexpr size_t kAnswerBuffer = 512;  // an answer ends here at the latest
inline constexpr size_t kFieldMax = 79;       // longer text fields are cut

struct IAmAnswer {
  std::string address;  // dotted IPv4
  uint32_t ipPort = 0;
  uint32_t tkPort = 0;
  std::string serialNumber;
  std::string deviceName;
  std::string state;  // "busy" (exactly) when the box is in use
  bool busy() const { return state == "busy"; }
};

// Parses one datagram. It ends at its first zero byte or after 512 bytes;
// text fields are cut to 79 characters. nullopt when it is no answer, a
// field is missing, a port is not a decimal number of 32 bits, or the
// address is not dotted IPv4 (the datagram comes from anyone on the network,
// so a name is never resolved).
std::optional<IAmAnswer> parseIAm(std::string_view datagram);

// True for four dotted decimal numbers 0..255 ("192.168.0.5").
bool isDottedIpv4(std::string_view text);

}  // namespace netdisc
