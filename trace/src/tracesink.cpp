// GTRACE: settings, per-thread module values and the cheap disabled path.
//
// All state here is constant-initialised, so GTRACE may be called from other
// libraries' static constructors before this library's own initialiser ran:
// the first call then reads the settings itself.
#include "tracesink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "trace_queue.h"

CTraceSink GTRACE;

namespace {

using tracesink::Record;
using tracesink::TraceQueue;

constexpr size_t kQueueCapacity = 8192;
constexpr uint32_t kFlushMs = 5000;
constexpr uint32_t kUnloadStopMs = 2000;

enum Mode : int { kUnknown, kOff, kOn };

constinit std::atomic<int> g_mode{kUnknown};
constinit std::once_flag g_settingsOnce;
// Written once before g_mode becomes kOn; never deleted, so a call that
// races with unload never touches freed memory.
constinit TraceQueue* g_queue = nullptr;
constinit uint32_t g_filterMask = 0xFFFFFFFFu;
constinit bool g_timestamps = false;
constinit std::chrono::steady_clock::time_point g_start{};
constinit std::atomic<uint32_t> g_nextThread{1};

struct ThreadModule {
  uint32_t filter = 0;
  uint32_t tab = 0;
  bool atLineStart = true;
  uint32_t number = 0;  // given on first use
  char prefix[Record::kPrefixSize] = {};
};
constinit thread_local ThreadModule t_module;

void copyCut(char* dst, size_t size, const char* src) {
  size_t n = src ? std::min(std::strlen(src), size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// QUARVO_TRACE_FILTER: a hex mask, "0x" allowed. Invalid text keeps all.
uint32_t parseFilter(const char* text) {
  if (text == nullptr || *text == '\0') return 0xFFFFFFFFu;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) {
    std::fprintf(stderr, "tracesink: ignoring invalid QUARVO_TRACE_FILTER \"%s\"\n", text);
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

void readSettings() {
  const char* target = std::getenv("QUARVO_TRACE");
  if (target == nullptr || *target == '\0') {
    g_mode.store(kOff, std::memory_order_release);
    return;
  }
  std::FILE* out = nullptr;
  bool owned = false;
  if (std::strcmp(target, "stderr") == 0) {
    out = stderr;
  } else {
    out = std::fopen(target, "a");
    owned = true;
    if (out == nullptr) {
      std::fprintf(stderr, "tracesink: cannot open %s: %s; tracing is off\n", target,
                   std::strerror(errno));
      g_mode.store(kOff, std::memory_order_release);
      return;
    }
  }
  g_filterMask = parseFilter(std::getenv("QUARVO_TRACE_FILTER"));
  const char* time = std::getenv("QUARVO_TRACE_TIME");
  g_timestamps = time != nullptr && std::strcmp(time, "1") == 0;
  g_start = std::chrono::steady_clock::now();
  try {
    g_queue = new TraceQueue(kQueueCapacity, out, owned, g_timestamps);
  } catch (const std::bad_alloc&) {
    if (owned) std::fclose(out);
    g_mode.store(kOff, std::memory_order_release);
    return;
  }
  g_mode.store(kOn, std::memory_order_release);
}

// True when tracing is on. The common disabled case costs one relaxed load.
inline bool enabled() {
  int mode = g_mode.load(std::memory_order_relaxed);
  if (mode == kOff) return false;
  if (mode == kUnknown) {
    try {
      std::call_once(g_settingsOnce, readSettings);
    } catch (...) {
      return false;
    }
  }
  return g_mode.load(std::memory_order_acquire) == kOn;
}

bool endsWithNewline(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == '\n';
}

// Reads the settings when the library is loaded and stops the writer, with
// everything queued written, when it is unloaded.
struct LoadAndUnload {
  LoadAndUnload() { enabled(); }
  ~LoadAndUnload() {
    if (g_queue == nullptr) return;
    // Lines traced after this (static objects of other modules destroyed
    // later at exit) are dropped, never pushed into a freed queue.
    g_mode.store(kOff, std::memory_order_release);
    // A writer that did not stop in time still uses its queue: only a
    // stopped one is freed (it was leaked at every unload).
    if (g_queue->stop(kUnloadStopMs)) {
      delete g_queue;
      g_queue = nullptr;
    }
  }
} g_loadAndUnload;

}  // namespace

bool CTraceSink::Enabled() { return enabled(); }

void CTraceSink::SetModuleFilter(uint32_t filter) {
  if (enabled()) t_module.filter = filter;
}

void CTraceSink::SetModuleTab(uint32_t tab) {
  if (enabled()) t_module.tab = tab;
}

void CTraceSink::SetModulePrefix(const char* prefix) {
  if (enabled()) copyCut(t_module.prefix, sizeof t_module.prefix, prefix);
}

namespace {

// Whether a text cut to fit a record ended its line: only the full text can
// tell, since the libraries pass preformatted text through "%s".
bool fullTextEndsLine(const char* fmt, va_list args, size_t length) {
  try {
    std::string full(length + 1, '\0');
    std::vsnprintf(full.data(), full.size(), fmt, args);
    return full[length - 1] == '\n';
  } catch (const std::bad_alloc&) {
    return endsWithNewline(fmt);
  }
}

void trace(const char* fmt, va_list args) {
  ThreadModule& module = t_module;
  const bool kept = g_filterMask == 0xFFFFFFFFu || (module.filter & g_filterMask) != 0;
  // A line filtered out still ends (or continues) its thread's line. A format
  // ending with "\n" answers that without formatting; "%s" needs the text.
  if (!kept && endsWithNewline(fmt)) {
    module.atLineStart = true;
    return;
  }

  Record record;
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(record.text, sizeof record.text, fmt, args);
  bool cut = n > 0 && static_cast<size_t>(n) >= sizeof record.text;
  bool endsLine = n > 0 && (cut ? fullTextEndsLine(fmt, again, static_cast<size_t>(n))
                                : record.text[n - 1] == '\n');
  va_end(again);
  if (n <= 0) return;  // nothing to write, or a bad format

  const bool lineStart = module.atLineStart;
  module.atLineStart = endsLine;
  if (!kept) return;

  record.length = static_cast<uint16_t>(cut ? sizeof record.text - 1 : static_cast<size_t>(n));
  record.flags = static_cast<uint8_t>((lineStart ? Record::kLineStart : 0) |
                                      (cut ? Record::kCut : 0) |
                                      (endsLine ? Record::kEndsLine : 0));

  if (module.number == 0) module.number = g_nextThread.fetch_add(1, std::memory_order_relaxed);
  record.thread = module.number;
  record.tab = static_cast<uint8_t>(std::min(module.tab, Record::kMaxTab));
  std::memcpy(record.prefix, module.prefix, sizeof record.prefix);
  if (g_timestamps) {
    record.timeUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - g_start)
                                              .count());
  }
  g_queue->push(record);
}

}  // namespace

void CTraceSink::TraceIt(const char* fmt, ...) {
  if (!enabled() || fmt == nullptr) return;
  va_list args;
  va_start(args, fmt);
  try {
    trace(fmt, args);
  } catch (...) {
    // A trace line is never worth an exception in the caller.
  }
  va_end(args);
}

void CTraceSink::Flush() {
  if (!enabled()) return;
  try {
    g_queue->flush(kFlushMs);
  } catch (...) {
  }
}
