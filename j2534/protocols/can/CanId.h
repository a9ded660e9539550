// CAN identifiers between a J2534 message and the box's frames.
//
// In a J2534 message the identifier is data bytes 0 to 3, big-endian. In the
// box's frames it takes one of two layouts, chosen by the board number:
//  - plain: the identifier as a 32-bit little-endian number (an 11-bit
//    identifier keeps only bits 0 to 10);
//  - controller: a 32-bit big-endian number holding the identifier shifted
//    left by 3 (29-bit) or 5 (11-bit), as the CAN controller's registers do.
// Pure functions; no failure cases.
#pragma once

#include <cstdint>

namespace canid {

// True for the boards that use the plain layout (29 to 33, 37, 41 to 44).
bool plainLayout(uint8_t board);

uint32_t readBe32(const uint8_t* p);
void writeBe32(uint8_t* p, uint32_t value);

// The four frame bytes of the identifier held in msgData[0..3].
void encode(const uint8_t* msgData, bool is29Bit, uint8_t board, uint8_t* out);

// The identifier value of four frame bytes in the board's layout.
uint32_t decode(const uint8_t* frameId, bool is29Bit, uint8_t board);

}  // namespace canid
