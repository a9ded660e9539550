#include "BoxList.h"

#include <algorithm>
#include <cctype>

#include "Texts.h"
#include "platform/devices.h"
#include "platform/serial.h"

namespace blupdate {

std::optional<uint32_t> productOfPath(const std::string& path) {
  if (path.size() < 25) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 21; i < 25; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return v;
}

std::string serialOfPath(const std::string& path) {
  std::string digits;
  for (size_t i = 26; i < path.size() && std::isdigit(static_cast<unsigned char>(path[i])); ++i)
    digits += path[i];
  return digits.size() == 6 ? digits : std::string();
}

std::vector<UsbBoxEntry> listUsbBoxes() {
  std::vector<UsbBoxEntry> out;
  try {
    for (const auto& d : plat::dev::enumerate(plat::dev::kClassC)) {
      if (d.interfacePath.empty()) continue;
      const auto product = productOfPath(d.interfacePath);
      if (product != kProductTessel && product != kProductTesselC3) continue;
      out.push_back({d.interfacePath, *product, serialOfPath(d.interfacePath)});
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<std::string> usbListTexts(const std::vector<UsbBoxEntry>& boxes) {
  if (boxes.empty()) return {text::kNotAvailable};
  std::vector<std::string> out = {text::kFirstDevice};
  for (const auto& b : boxes)
    if (!b.serial.empty()) out.push_back(b.serial);
  return out;
}

std::vector<ComPortEntry> listComPorts() {
  std::vector<ComPortEntry> out;
  try {
    for (const auto& p : plat::serial::listPorts()) out.push_back({p.number, p.name});
  } catch (...) {
    out.clear();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return out;
}

std::vector<std::string> comListTexts(const std::vector<ComPortEntry>& ports) {
  if (ports.empty()) return {text::kNotAvailable};
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.name);
  return out;
}

uint32_t usbSelection(const std::string& text) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 999999);
  // "1st Device" begins with a digit but is no number.
  return i == text.size() ? static_cast<uint32_t>(v) : 0;
}

unsigned comSelection(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFF);
  return i == text.size() && digits > 0 ? static_cast<unsigned>(v) : 0;
}

}  // namespace blupdate
