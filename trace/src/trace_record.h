// One queued trace call: the formatted text with the module values of the
// calling thread at the time of the call. Fixed size, so queueing never
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tracesink {

struct Record {
  static constexpr size_t kTextSize = 440;   // longer texts are cut
  static constexpr size_t kPrefixSize = 32;  // longer prefixes are cut
  static constexpr uint32_t kMaxTab = 32;

  enum Flags : uint8_t {
    kLineStart = 1,  // the thread's previous text ended a line
    kCut = 2,        // the text did not fit
    kEndsLine = 4,   // the full text ended with "\n" (needed when cut)
  };

  uint64_t timeUs = 0;         // since the sink started (time stamps only)
  uint32_t thread = 0;         // the sink's own number of the calling thread
  uint32_t droppedBefore = 0;  // lines dropped just before this one
  uint16_t length = 0;         // of text, without terminator
  uint8_t tab = 0;
  uint8_t flags = 0;
  char prefix[kPrefixSize];  // zero-terminated
  char text[kTextSize];      // zero-terminated
};

}  // namespace tracesink
