/*
 * Turns the name into upper case once and then tests it against whole words and prefixes, so each
 * number is parsed from the text after its three-letter prefix.
 */
#include "device/NameSelection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "device/CommInterface.h"

namespace {

// atoi's reading (white space, sign, digits) without its undefined overflow.
int boundedNumber(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  // strtoll already stops at the long long limits, and the clamp narrows that to int:
  // "COM99999999999" gives 2147483647.
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

std::string formatted(const char* format, int number) {
  char text[32];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

}  // namespace

NameSelection selectByName(const char* pName, uint32_t registryMode) {
  std::string name = pName != nullptr ? pName : "";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (name == "AUTOMATIC") return {CCommInterface::kAUTOMATIC, ""};
  if (name.rfind("COM", 0) == 0) {
    return {CCommInterface::kRS232, name.size() > 3 ? formatted("%d", boundedNumber(name.c_str() + 3)) : ""};
  }
  // "USB12" names device "00000012", while "USB" alone selects the link and leaves the device name
  // empty. Text without digits, as in "USBX", reads as 0.
  if (name.rfind("USB", 0) == 0) {
    return {CCommInterface::kUSB, name.size() > 3 ? formatted("%08d", boundedNumber(name.c_str() + 3)) : ""};
  }
  if (name == "DEFAULT") return {CCommInterface::kDEFAULT, ""};
  if (name.rfind("ETH", 0) == 0) return {CCommInterface::kETH, name};
  return {registryMode, ""};
}
