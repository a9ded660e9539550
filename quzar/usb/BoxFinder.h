// Which box a port number means: the present devices of the driver's
// interface class whose product is 0x0001, 0x0004 or 0x0008, in ascending
// order of their serial numbers (equal numbers keep the order found).
//
// A path "\\?\usb#vid_xxxx&pid_PPPP#SSSSSS#{class}" carries the product at
// characters 21-24 (hexadecimal) and the serial number as the run of
// decimal digits from character 26; a serial number counts only with
// exactly six digits, otherwise the box's number is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzusb {

struct BoxPath {
  uint16_t product = 0;
  uint32_t typeBit = 0;  // by product; 0 for an unknown product
  uint32_t number = 0;
};

inline constexpr uint32_t kAcceptedTypes = 0x19;  // products 0x0001, 0x0004, 0x0008

// nullopt when the path is too short or its product is not hexadecimal.
std::optional<BoxPath> parseBoxPath(std::string_view path);

struct FoundBox {
  std::string path;
  uint32_t number = 0;
};

// The accepted boxes present now, sorted as above. Never throws.
std::vector<FoundBox> listBoxes();

// The path of the box at this port, found again by its number
// ("%06u", the first path with that number); nullopt when there is none.
std::optional<std::string> pathForPort(uint8_t port, std::vector<FoundBox>* listed = nullptr);

}  // namespace qzusb
