// The version text of a firmware file: the characters after the first
// "Version " within the last 40 bytes of the file, as long as they are
// letters, digits, '.', '_' or '-'.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace linklayer {

inline constexpr size_t kVersionTailBytes = 40;

// From the tail of a file (its last 40 bytes); nullopt when "Version " is not
// in it. The text may be empty ("Version " followed by a space).
std::optional<std::string> versionFromTail(std::string_view tail);

// Reads the file. Returns false when it cannot be opened. When it can,
// returns true and sets *version only when the file is at least 40 bytes
// long and its tail carries "Version "; otherwise *version stays as it was.
bool readFirmwareFileVersion(const std::string& path, std::optional<std::string>* version);

}  // namespace linklayer
