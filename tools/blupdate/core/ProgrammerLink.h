// ProgrammerLink: one connection to a box for the update, over USB or
// RS-232: the loader's identification, bringing the flash programmer into
// RAM, and the programmer's 0xFE sub-commands.
//
// Every member blocks, bounded by its own time-outs, and reports failure by
// its result; nothing throws except std::bad_alloc. Not thread-safe: one
// worker drives a link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BootImage.h"

namespace blupdate {

inline constexpr uint16_t kLoaderCode = 0x00FE;  // the loader runs
inline constexpr size_t kIdentAnswerMin = 22;

struct LoaderIdentity {
  uint16_t firmwareCode = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  bool loaderRuns() const { return firmwareCode == kLoaderCode; }
};

// Whether the opened box's loader is protected (a Tessel+ KV C3).
enum class Protection { No, Yes, Unknown };

struct SubAnswer {
  uint8_t status = 0;         // byte 5 of the answer frame
  std::vector<uint8_t> data;  // the bytes after the status
};

class ProgrammerLink {
 public:
  virtual ~ProgrammerLink() = default;
  // The loader's identification answer (at least 22 bytes); nullopt when
  // none, or a shorter one, came.
  virtual std::optional<LoaderIdentity> identify() = 0;
  virtual Protection protection() const = 0;
  // Brings the flash programmer into RAM and starts it; false with *error.
  virtual bool startProgrammer(const UpdateFiles& files, std::string* error) = 0;
  // One sub-command; the well-formed answer, or nullopt when none came.
  virtual std::optional<SubAnswer> command(uint8_t sub, std::span<const uint8_t> data) = 0;
  // Ends the session (USB: the box restarts into its loader).
  virtual void finish() = 0;
  virtual std::string describe() const = 0;
};

}  // namespace blupdate
