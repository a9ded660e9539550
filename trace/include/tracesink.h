// The trace sink shared by the J2534 library and the link libraries.
//
// Every caller sets its module values (filter, tab, prefix) right before each
// TraceIt. The values are kept per thread, so callers on different threads
// never see each other's values. TraceIt never blocks for long: it formats
// into a fixed-size record and queues it for a writer thread; when the queue
// is full the line is dropped and counted. Output goes where QUARVO_TRACE
// says (a file path, appended, or "stderr"); unset or empty, tracing is off
// and every call returns after one atomic load. See trace/README.md.
#pragma once

#include <cstdint>

#define TRACESINK_API __attribute__((visibility("default")))

class TRACESINK_API CTraceSink {
 public:
  // Bits of the calling module; a line is kept when QUARVO_TRACE_FILTER is
  // unset or shares a bit with it.
  void SetModuleFilter(uint32_t filter);
  // Indentation level of the calling module: two spaces per level after the
  // prefix.
  void SetModuleTab(uint32_t tab);
  // Text put at the start of each line of the calling module; copied, the
  // caller keeps ownership. nullptr means no prefix.
  void SetModulePrefix(const char* prefix);
  // printf-style. Text not ending in "\n" is continued by the same thread's
  // next call; lines longer than a record are cut.
  void TraceIt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // True when lines go somewhere (QUARVO_TRACE names a file or "stderr").
  // A caller that builds its lines before it hands them over asks this
  // first, so that tracing off costs it nothing. One atomic load.
  bool Enabled();
  // Blocks until every line queued so far is written (at most a few
  // seconds). Lines still waiting for their "\n" stay pending.
  void Flush();
};

extern TRACESINK_API CTraceSink GTRACE;
