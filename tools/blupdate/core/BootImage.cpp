#include "BootImage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "Settings.h"
#include "link/IntelHex.h"
#include "platform/library.h"

namespace blupdate {

std::optional<FileVersion> fileVersion(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) return std::nullopt;
  const std::streamoff take = std::min<std::streamoff>(size, 40);
  file.seekg(size - take);
  std::string tail(static_cast<size_t>(take), '\0');
  if (!file.read(tail.data(), take)) return std::nullopt;
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = tail.find("version");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  while (at < tail.size() && (tail[at] == ' ' || tail[at] == '\t')) ++at;
  auto number = [&](uint32_t* out) {
    size_t digits = 0;
    uint64_t v = 0;
    for (; at < tail.size() && std::isdigit(static_cast<unsigned char>(tail[at])); ++at, ++digits)
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(tail[at] - '0'), 0xFFFFFFFFu);
    *out = static_cast<uint32_t>(v);
    return digits > 0;
  };
  FileVersion v;
  if (!number(&v.major)) return std::nullopt;
  if (at < tail.size() && tail[at] == '.') {
    ++at;
    if (!number(&v.minor)) v.minor = 0;
  }
  return v;
}

std::string versionText(uint32_t major, uint32_t minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lu.%02lu", static_cast<unsigned long>(major), static_cast<unsigned long>(minor));
  return buf;
}

bool readBootImage(const std::string& path, BootImage* image, std::string* error) {
  image->blocks.clear();
  image->bytes = 0;
  linkusb::BlockLimits limits{kBlockGather, kBlockMax, kMaxImageBytes, 0x1000000};
  if (!linkusb::readFirmwareBlocks(path, linklayer::hex::Policy::bootImage(), limits, &image->blocks, error))
    return false;
  for (const auto& b : image->blocks) image->bytes += b.bytes.size();
  if (image->bytes == 0) {
    *error = path + ": no data";
    return false;
  }
  return true;
}

UpdateFiles UpdateFiles::in(const std::string& folder) {
  const std::string f = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return {f + "ldr1st_s.h86", f + "ldr2nd_s.h86", f + "flashprg.h86", f + "BootTPKV-1-06.h86"};
}

std::string defaultFirmwareFolder() {
  static const int anchor = 0;
  std::string self = plat::modulePath(&anchor);
  const size_t slash = self.rfind('/');
  self = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return self + "/Firmware Bootloader";
}

std::string fileToWrite(const std::optional<std::string>& chosen, const UpdateFiles& files) {
  if (chosen && !chosen->empty()) return *chosen;
  if (auto p = Settings().bootImagePath()) return *p;
  return files.defaultImage;
}

}  // namespace blupdate
