// Trace output of the link libraries. Every line goes to the shared trace
// sink with the link module's settings (filter 0x20000, tab 1, prefix
// "J2534: "), which are set again before every line because other modules of
// the process share the sink. Never blocks for long, never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/ErrorException.h"

namespace linklayer {

inline constexpr uint32_t kTraceFilter = 0x20000;
inline constexpr uint32_t kTraceTab = 1;
inline constexpr const char* kTracePrefix = "J2534: ";

// printf-style; the caller adds "\n" where it wants a line break.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lines an Init failure is traced with: "%s(%d): error: %X: %s\n" (file,
// line, code, detail), then "%s\n" with the where-text when it is not empty.
std::vector<std::string> initFailureLines(const CErrorException& e);
void traceInitFailure(const CErrorException& e);

}  // namespace linklayer
