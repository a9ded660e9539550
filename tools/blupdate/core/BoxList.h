// What the welcome page lists: the boxes on USB (Tessel+ KV, product 4, and
// Tessel+ KV C3, product 8, under the driver's interface class; no other
// product) and the COM ports, and how a list entry becomes a selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace blupdate {

inline constexpr uint32_t kProductTessel = 0x0004;
inline constexpr uint32_t kProductTesselC3 = 0x0008;

struct UsbBoxEntry {
  std::string interfacePath;
  uint32_t product = 0;
  std::string serial;  // six digits; empty when the path carries no such number
};

// The product identifier: the four hexadecimal characters after the first 21
// of a device path (\\?\usb#vid_xxxx&pid_PPPP#...); nullopt when not hex.
std::optional<uint32_t> productOfPath(const std::string& path);
// The serial number: the decimal digits after the first 26 characters, only
// when there are exactly six; empty otherwise.
std::string serialOfPath(const std::string& path);

// The present boxes of products 4 and 8, in enumeration order.
std::vector<UsbBoxEntry> listUsbBoxes();

// The USB list's texts: "1st Device" and each box's six-digit serial
// number, or "not available" alone when no box is there.
std::vector<std::string> usbListTexts(const std::vector<UsbBoxEntry>& boxes);

struct ComPortEntry {
  unsigned number = 0;
  std::string name;  // "COMn"
};
std::vector<ComPortEntry> listComPorts();
// "COM%d" names, or "not available" alone.
std::vector<std::string> comListTexts(const std::vector<ComPortEntry>& ports);

// A USB list text as a serial number ("1st Device" and anything that is not
// a number count as 0, the first box).
uint32_t usbSelection(const std::string& text);
// A port text upper-cased, leading letters removed, read as decimal (0 when
// empty or not a number).
unsigned comSelection(const std::string& text);

}  // namespace blupdate
