// usbcoinst: the udev helper that names a maker's box. udev runs it for a
// USB device (IMPORT{program}, with DEVPATH in the environment); it reads
// the device's vendor, product and serial number from sysfs and prints the
// box's udev properties as KEY=value lines:
//   QUARVO_FRIENDLY_NAME=Tessel+ KV USB (00A1B2)
//   QUARVO_PRODUCT=0004
//   QUARVO_SERIAL=00A1B2
//   QUARVO_LINK=quarvo/0004-00A1B2     (only for a serial of letters and digits)
// Nothing is printed for another vendor or a box without a friendly name.
// A serial number with bytes outside printable ASCII or with '=' is refused
// (a line on stderr, status 1): it could add properties of its own.
// Usage: usbcoinst [--sysfs DIR] [DEVPATH]   (DIR defaults to /sys)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "CoInstaller.h"
#include "platform/devices.h"

namespace {

// The first line of a sysfs attribute; nullopt when it cannot be read.
std::optional<std::string> attribute(const std::string& dir, const char* name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<uint16_t> hex16(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  for (char c : *text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return static_cast<uint16_t>(std::strtoul(text->c_str(), nullptr, 16));
}

bool safeValue(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E || c == '=') return false;
  return true;
}

bool alnum(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sysfs = "/sys";
  std::string devpath;
  if (const char* env = std::getenv("DEVPATH")) devpath = env;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sysfs" && i + 1 < argc) sysfs = argv[++i];
    else if (!a.empty() && a[0] != '-') devpath = a;
    else {
      std::fprintf(stderr, "usbcoinst: usage: usbcoinst [--sysfs DIR] [DEVPATH]\n");
      return 2;
    }
  }
  if (devpath.empty() || devpath.find("..") != std::string::npos) {
    std::fprintf(stderr, "usbcoinst: no usable device path (DEVPATH)\n");
    return 2;
  }
  const std::string dir = sysfs + devpath;
  const auto vendor = hex16(attribute(dir, "idVendor"));
  const auto product = hex16(attribute(dir, "idProduct"));
  if (!vendor || !product) {
    std::fprintf(stderr, "usbcoinst: %s: no USB vendor and product identifiers\n", dir.c_str());
    return 1;
  }
  if (*vendor != plat::dev::makerVendorId()) return 0;
  const std::string serial = attribute(dir, "serial").value_or("");
  if (!safeValue(serial)) {
    std::fprintf(stderr, "usbcoinst: %s: serial number refused (bytes outside printable ASCII or '=')\n",
                 dir.c_str());
    return 1;
  }
  const auto name = install::coinst::coInstallerName(
      install::coinst::kDifInstallDevice, false, plat::dev::makeInstanceId(*vendor, *product, serial),
      *vendor);
  if (!name) return 0;
  std::printf("QUARVO_FRIENDLY_NAME=%s\n", name->c_str());
  std::printf("QUARVO_PRODUCT=%04x\n", *product);
  std::printf("QUARVO_SERIAL=%s\n", serial.c_str());
  if (alnum(serial)) std::printf("QUARVO_LINK=quarvo/%04x-%s\n", *product, serial.c_str());
  return 0;
}
