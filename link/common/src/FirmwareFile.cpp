/*
 * Finds the version text near the end of a firmware file by reading a fixed-size tail and
 * searching it for a marker. A marker that starts before that tail is not found.
 */
#include "link/FirmwareFile.h"

#include <fstream>

namespace linklayer {
namespace {

bool isVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> versionFromTail(std::string_view tail) {
  static constexpr std::string_view kMarker = "Version ";
  const size_t at = tail.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // For "Version 2.09b" and a line end, the scan stops at the line end and yields "2.09b".
  size_t end = at + kMarker.size();
  while (end < tail.size() && isVersionChar(tail[end])) ++end;
  return std::string(tail.substr(at + kMarker.size(), end - at - kMarker.size()));
}

bool readFirmwareFileVersion(const std::string& path, std::optional<std::string>* version) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // The seek below goes back 40 bytes from the end, so a shorter file must leave here; true still
  // tells the caller that the file was opened.
  if (size < static_cast<std::streamoff>(kVersionTailBytes)) return true;
  file.seekg(-static_cast<std::streamoff>(kVersionTailBytes), std::ios::end);
  char tail[kVersionTailBytes];
  if (!file.read(tail, sizeof tail)) return true;
  if (auto text = versionFromTail(std::string_view(tail, sizeof tail)); text && version) {
    *version = std::move(text);
  }
  return true;
}

}  // namespace linklayer
