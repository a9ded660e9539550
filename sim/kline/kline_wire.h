// K-line message forms shared by the box and the control units: the
// checksum, and the header of ISO 9141-2 and ISO 14230-2 messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace boxsim::kline {

inline constexpr uint8_t kFunctionalObd = 0x33;  // OBD functional (init) address
inline constexpr uint8_t kSync = 0x55;

// Sum of the bytes modulo 256 (ISO 9141-2, ISO 14230-2).
uint8_t checksum(std::span<const uint8_t> bytes);
std::vector<uint8_t> withChecksum(std::span<const uint8_t> bytes);

enum class Addressing { None, Iso9141, Physical, Functional };

// A message of the line without its checksum, its header taken apart.
struct Message {
  Addressing addressing = Addressing::None;
  uint8_t target = 0;
  uint8_t source = 0;
  std::vector<uint8_t> data;  // service byte onwards
};

// Parses a message that ends with its checksum; nullopt for a wrong
// checksum or a length that does not match the format byte.
std::optional<Message> parse(std::span<const uint8_t> bytes);

}  // namespace boxsim::kline
