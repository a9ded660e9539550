// The link faults of boxsim's command line, parsed once and applied to every
// box the program serves (TCP, simulated USB, serial), at start and while it
// runs (a "fault ..." command line on stdin or in the control file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boxsim/faults.h"

namespace boxsim {

struct FaultOptions {
  std::optional<uint32_t> drop, delayMs, duplicate, corruptOffset, unplugAfter;
  std::vector<uint8_t> garbage;
  bool silent = false;
  bool clear = false;  // all faults off first ("clear", run time only)

  bool empty() const;
  // Sets the faults on one box. Faults not named stay as they are, unless
  // `clear` turned everything off first.
  void applyTo(Faults& faults) const;
};

// Reads one fault option at args[*i] ("--drop N", "--delay MS",
// "--duplicate N", "--corrupt OFFSET", "--garbage HEX", "--silent",
// "--unplug-after N") and moves *i past its value. Returns false when
// args[*i] is no fault option (nothing changed); a fault option with a bad
// or missing value also returns true and fills *error.
bool takeFaultOption(const std::vector<std::string>& args, size_t* i, FaultOptions* out,
                     std::string* error);

// A run-time line's words after "fault": fault options, or "clear" (which
// may be followed by options). False with *error for anything else.
bool parseFaultWords(const std::vector<std::string>& words, FaultOptions* out, std::string* error);

}  // namespace boxsim
