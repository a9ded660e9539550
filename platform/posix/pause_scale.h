// Parsing of QUARVO_PAUSE_SCALE, apart so that it can be tested.
#pragma once

namespace plat::detail {

// The factor for pauses: a finite number >= 0; empty, missing, negative or
// unparsable text gives 1.
double parsePauseScale(const char* text);

}  // namespace plat::detail
