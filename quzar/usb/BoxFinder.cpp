/*
 * Turns the platform's device list into a sorted list of boxes and resolves a port number as a
 * zero-based index into it. Each interface path is parsed for product and number, and boxes
 * outside the accepted type mask are dropped before the sort. Nothing is kept between calls, so a
 * port's meaning can change as boxes come and go.
 */
#include "BoxFinder.h"

#include <algorithm>
#include <cstdio>

#include "platform/devices.h"

namespace qzusb {

namespace {

struct TypeBit {
  uint16_t product;
  uint32_t bit;
};
constexpr TypeBit kTypeBits[] = {
    {0x0001, 0x001}, {0x0002, 0x002}, {0x0003, 0x004}, {0x0004, 0x008}, {0x0008, 0x010}, {0x0009, 0x020},
    {0x000A, 0x040}, {0x000C, 0x080}, {0x000E, 0x100}, {0x000F, 0x200}, {0x0010, 0x400},
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string sixDigits(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06u", n);
  return text;
}

}  // namespace

std::optional<BoxPath> parseBoxPath(std::string_view path) {
  constexpr size_t kProductAt = 21, kSerialAt = 26;
  if (path.size() < kSerialAt) return std::nullopt;
  BoxPath p;
  for (size_t i = kProductAt; i < kProductAt + 4; ++i) {
    const int d = hexDigit(path[i]);
    if (d < 0) return std::nullopt;
    p.product = static_cast<uint16_t>(p.product << 4 | d);
  }
  for (const auto& t : kTypeBits)
    if (t.product == p.product) p.typeBit = t.bit;
  size_t end = kSerialAt;
  uint32_t number = 0;
  // The seventh digit is read only to tell a longer run from one of six: "012345#" gives 12345,
  // "0123456" gives 0. The limit also keeps the sum far below 32 bits.
  while (end < path.size() && path[end] >= '0' && path[end] <= '9' && end - kSerialAt < 7) {
    number = number * 10 + static_cast<uint32_t>(path[end] - '0');
    ++end;
  }
  const bool digitFollows = end < path.size() && path[end] >= '0' && path[end] <= '9';
  p.number = end - kSerialAt == 6 && !digitFollows ? number : 0;
  return p;
}

std::vector<FoundBox> listBoxes() {
  std::vector<FoundBox> boxes;
  for (const auto& d : plat::dev::enumerate(plat::dev::kClassC)) {
    auto p = parseBoxPath(d.interfacePath);
    // An unknown product keeps type bit 0, so the mask drops it too. Product 0x0004 has bit 0x008,
    // which lies in 0x19; product 0x0002 has bit 0x002, which does not.
    if (!p || (p->typeBit & kAcceptedTypes) == 0) continue;
    boxes.push_back({d.interfacePath, p->number});
  }
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FoundBox& a, const FoundBox& b) { return a.number < b.number; });
  return boxes;
}

std::optional<std::string> pathForPort(uint8_t port, std::vector<FoundBox>* listed) {
  std::vector<FoundBox> boxes = listBoxes();
  // Filled before the range check, so the caller gets the list even when the port has no box.
  if (listed) *listed = boxes;
  if (port >= boxes.size()) return std::nullopt;
  const std::string wanted = sixDigits(boxes[port].number);
  // Enumerated again, as a box may have gone or come meanwhile.
  for (const auto& b : listBoxes())
    if (sixDigits(b.number) == wanted) return b.path;
  return std::nullopt;
}

}  // namespace qzusb
