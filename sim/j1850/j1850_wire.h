// J1850 frame forms shared by the box and the control units: the CRC, the
// header's addressing bits and the wire time of a frame at VPW or PWM.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace boxsim::j1850 {

enum class Bus { Vpw, Pwm };

inline constexpr uint8_t kObdRequestTarget = 0x6A;  // functional: OBD request
inline constexpr uint8_t kObdAnswerTarget = 0x6B;   // functional: OBD answer
// Header byte 1: Y (bit 2) set for physical addressing; K (bit 3) clear when
// an in-frame response is wanted.
inline constexpr uint8_t kPhysicalBit = 0x04;
inline constexpr uint8_t kNoIfrBit = 0x08;

// SAE J1850 CRC-8: polynomial x^8 + x^4 + x^3 + x^2 + 1, start 0xFF, inverted.
uint8_t crc(std::span<const uint8_t> bytes);
std::vector<uint8_t> withCrc(std::span<const uint8_t> bytes);
bool crcOk(std::span<const uint8_t> frameWithCrc);

// Wire time of a frame (with its CRC) at the bit rate: start of frame, the
// bits, the end of frame, and on PWM the in-frame response byte when one is
// wanted.
uint32_t frameTimeUs(Bus bus, size_t bytesWithCrc, double bitRate, bool ifr);

}  // namespace boxsim::j1850
