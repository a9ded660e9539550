// The firmware download through the box microcontroller's bootstrap loader,
// in three stages driven by Intel-hex files from the library's folder:
//
//   reset into bootstrap mode (DTR pulse with RTS set), 00 -> identification
//   byte (low four bits 5);
//   BSL   "LDR1ST_S.H86": the data bytes as a plain stream; the box answers
//         01 after the first 32 bytes and 02 after the whole file;
//   BSL2  "LDR2ND_S.H86": records 00 aH aL n data, ended by 01; answer 03;
//         FA 40 starts the extended loader (answer 04);
//   HLOAD the firmware file through the extended loader's command shell:
//         C2 (answer 10), C0, one shell record per file record (type 0 with
//         the file's check byte, 02/04 value least significant byte first,
//         end 01 FF), answer 10 (11/12/13: the shell's faults), C1 (10).
//
// Bytes go out in chunks of at most 64 through the port's write, which waits
// for room in the output queue; whatever is buffered goes out before an
// answer is awaited. An answer is awaited for 100 ms after the line has
// carried the bytes before it.
//
// Blocks the caller for the whole download (the fixed waits add up to about
// 1.5 s); runs before the protocol threads exist, so nothing else uses the
// port. The first fault ends the download; its text (at most 80
// characters, a long path shortened at its start) is the result.
#pragma once

#include <cstdint>
#include <string>

#include "ComPort.h"

namespace quzarserial {

inline constexpr const char* kFirstLoaderFile = "LDR1ST_S.H86";
inline constexpr const char* kSecondLoaderFile = "LDR2ND_S.H86";

// folder ends with '/'. Returns "" on success, else the fault's text.
std::string bootstrapDownload(ComPort& port, const std::string& folder, const std::string& firmwareFile);

// Texts of the open confirmation: at most 80 characters. A path inside
// (between prefix and suffix) is shortened from its start ("...") to fit.
std::string fitText(const std::string& prefix, const std::string& path, const std::string& suffix);
std::string fitText(const std::string& text);

}  // namespace quzarserial
