// Starting the Quzar firmware in a box at open: which file the open request
// and the registry choose, whether the firmware already runs (the
// identification query and its three answer forms), and the download of an
// Intel-hex file through the box's loader. Blocks on the box; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DebugLog.h"

namespace qzusb {

// What the firmware start needs of the open device.
class LoaderLink {
 public:
  virtual ~LoaderLink() = default;
  virtual bool write(const uint8_t* data, size_t n) = 0;  // true when all bytes went out
  // Waits up to timeoutMs for data, then reads once (up to n bytes).
  virtual size_t readWithin(uint8_t* buf, size_t n, uint32_t timeoutMs) = 0;
  virtual void clearInput() = 0;
  virtual bool gone() const = 0;
};

struct FirmwareChoice {
  std::string text;     // non-empty: the open fails with it
  bool none = false;    // "NO_FW": no check, no download
  std::string path;     // the firmware file
  bool check = false;   // the standard file: ask first whether it runs
};

// registryName wins when not empty. "SPECIAL" takes the request's file name,
// which must be a plain name (no '/', no ".."). Files are looked up in home
// without regard to case.
FirmwareChoice chooseFirmware(const std::string& registryName, const std::string& requestName,
                              const std::string& requestFile, const std::string& home, DebugLog& log);

// The identification query, two tries; true when the Quzar firmware runs.
bool firmwareRunning(LoaderLink& link, DebugLog& log);

// One download attempt. The whole file is read and its record checksums
// checked before anything is sent. Returns "" on success, else the
// download's own text ("Error opening %s !", "no answer from the Dravik
// hardware"). *low / *high get the address range.
std::string downloadFirmware(LoaderLink& link, const std::string& path, DebugLog& log, uint32_t* low,
                             uint32_t* high);

// A file in folder whose name equals name without regard to case (the exact
// name first); folder + name when none matches.
std::string findFileNoCase(const std::string& folder, const std::string& name);

}  // namespace qzusb
