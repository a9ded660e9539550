// Finding a network box by serial number or device name: the "SCTKV WHO-IS"
// query to the multicast group 225.0.0.36, UDP port 1602, and the
// "SCTKV I-AM" answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace linknet {

inline constexpr const char* kDiscoveryGroup = "225.0.0.36";
inline constexpr uint16_t kDiscoveryPort = 1602;
inline constexpr uint32_t kDiscoveryQuietMs = 500;  // the search ends after this long without an answer

struct IAmAnswer {
  std::string address;  // dotted IPv4
  uint32_t ipPort = 0;
  uint32_t tkPort = 0;
  std::string serialNumber;
  std::string deviceName;
  std::string state;  // "busy" (exactly) when the box is in use
  bool busy() const { return state == "busy"; }
};

// Parses one answer datagram: "SCTKV I-AM", one separating character, then
// address, IP port, Tk port, serial number, device name and state separated
// by white space. Text fields are cut to 79 characters; the datagram ends at
// its first zero byte or after 512 bytes. nullopt when it is no answer or a
// field is missing or malformed.
std::optional<IAmAnswer> parseIAm(std::string_view datagram);

// Sends the query and returns the first answer that `matches` accepts, or
// nullopt when none came within kDiscoveryQuietMs of silence (at most
// totalMs in all) or the sockets could not be opened (*error says why).
// Blocks the caller.
std::optional<IAmAnswer> discover(const std::function<bool(const IAmAnswer&)>& matches,
                                  uint32_t totalMs, std::string* error);

}  // namespace linknet
