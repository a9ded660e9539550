// The boot image to be written and the files of the update.
//
// The image is read whole and strictly before anything goes to the box: an
// Intel-hex text whose records end with the end-of-file record or a line
// that begins with "Version"; every line's checksum must hold; addresses
// must fit the 24-bit address of the block command; 0x02 blocks gather
// contiguous data until they hold 1400 bytes or more. A damaged or empty
// file is refused with the reason.
//
// The version of a file: in its last 40 bytes, lower-cased, the text
// "version"; the decimal number after it (spaces skipped) is the major
// version, the number after a following "." the minor (0 without one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Firmware.h"

namespace blupdate {

inline constexpr size_t kBlockGather = 1400;
inline constexpr size_t kBlockMax = 1400 + 255;  // a record never passes 255 bytes
inline constexpr size_t kMaxImageBytes = 0x100000;

struct FileVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// nullopt when the file cannot be read or carries no version.
std::optional<FileVersion> fileVersion(const std::string& path);
// "%lu.%02lu".
std::string versionText(uint32_t major, uint32_t minor);

struct BootImage {
  std::vector<linkusb::ImageBlock> blocks;
  size_t bytes = 0;
};
// false with *error when the file is damaged, empty or does not fit.
bool readBootImage(const std::string& path, BootImage* image, std::string* error);

// The files of the update in the folder "Firmware Bootloader" beside the
// program (or another folder given).
struct UpdateFiles {
  std::string firstStage;   // ldr1st_s.h86
  std::string secondStage;  // ldr2nd_s.h86
  std::string programmer;   // flashprg.h86
  std::string defaultImage; // BootTPKV-1-06.h86
  static UpdateFiles in(const std::string& folder);
};
// The folder "Firmware Bootloader" beside the running program.
std::string defaultFirmwareFolder();

// The file to be written: the one chosen since the start, else the
// registry's `Firmware Bootloader`, else the default image.
std::string fileToWrite(const std::optional<std::string>& chosen, const UpdateFiles& files);

}  // namespace blupdate
