/*
 * Formats trace lines and passes them to the trace sink, and keeps the settings that decide what
 * those lines look like. The level and data byte count come from the registry; the banner and the
 * code texts read them back through the bit tests of the class, so the settings have to be loaded
 * before the banner is written. A separate map, guarded by its own lock, links identifiers to
 * protocols so that a trace line can show a protocol name beside the number.
 */
#include "api/DbgData.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "api/Names.h"
#include "platform/registry.h"
#include "tracesink.h"

namespace {
constexpr uint32_t kTraceFilter = 0x10000;
constexpr uint32_t kTraceTab = 0;
constexpr const char* kTracePrefix = "J2534: ";
constexpr const char* kSettingsKey = "Software\\Dravik Quarvo GmbH\\PassThru\\Trace Receiver";
}  // namespace

// Formats into a stack buffer first and goes to the heap only for long lines. vsnprintf returns
// the full length without the terminator, so 511 characters still fit in small, while 512 need the
// second pass with 513 bytes.
void jtrace(const char* format, ...) {
  try {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    std::string line;
    if (static_cast<size_t>(n) < sizeof small) {
      line.assign(small, static_cast<size_t>(n));
    } else {
      std::vector<char> big(static_cast<size_t>(n) + 1);
      // The first vsnprintf used up args, so the list has to be started again before it can be
      // read a second time.
      va_start(args, format);
      std::vsnprintf(big.data(), big.size(), format, args);
      va_end(args);
      line.assign(big.data(), static_cast<size_t>(n));
    }
    GTRACE.SetModuleFilter(kTraceFilter);
    GTRACE.SetModuleTab(kTraceTab);
    GTRACE.SetModulePrefix(kTracePrefix);
    // The finished text goes in as an argument, so a percent sign inside it is not taken for a
    // conversion.
    GTRACE.TraceIt("%s", line.c_str());
  } catch (...) {
    // A trace line is never worth a failure of the call that writes it.
  }
}

void CDbgData::readSettings() {
  try {
    auto key = plat::reg::Key::open(plat::reg::Root::LocalMachine, kSettingsKey);
    if (!key) return;
    auto level = key->getDword("Dbg Level");
    if (!level) {
      // A key without a level resets both values, and level 0 has no tracing bit, so tracing
      // stops; the stored byte count is not looked at in this case.
      level_ = 0;
      dataBytes_ = kDefaultDataBytes;
      return;
    }
    level_ = *level;
    dataBytes_ = key->getDword("Dbg Data Num").value_or(kDefaultDataBytes);
  } catch (...) {
    // An unreadable hive keeps the previous settings.
  }
}

// Writes through jtrace() without asking tracing() first, so the banner also appears, in its short
// DISABLED form, when tracing is off.
void CDbgData::writeBanner() const {
  static constexpr const char* kStars = "***********************************************\n";
  static constexpr const char* kEmpty = "**                                           **\n";
  static constexpr const char* kRule = "** ----------------------------------------- **\n";
  jtrace("%s", kStars);
  jtrace("%s", kStars);
  jtrace("%s", kEmpty);
  jtrace("** General Debug Settings:                   **\n");
  jtrace("%s", kRule);
  jtrace("%s", kEmpty);
  if (tracing()) {
    jtrace("** Debugging:                  ENABLED       **\n");
    jtrace(symbolic() ? "** Interpretation:             SYMBOLS       **\n"
                      : "** Interpretation:             VALUES        **\n");
    jtrace("%s", kEmpty);
    jtrace("%s", kStars);
    jtrace("%s", kEmpty);
    jtrace("** Enabled Debug Message Data:               **\n");
    jtrace("%s", kRule);
    jtrace("%s", kEmpty);
    struct DataBit {
      uint32_t bit;
      const char* enabled;
      const char* disabled;
    };
    static constexpr DataBit kBits[] = {
        {kWriteMsgs, "** PassThruWriteMsgs:          ENABLED       **\n",
         "** PassThruWriteMsgs:          DISABLED      **\n"},
        {kReadMsgs, "** PassThruReadMsgs:           ENABLED       **\n",
         "** PassThruReadMsgs:           DISABLED      **\n"},
        {kStartPeriodicMsg, "** PassThruStartPeriodicMsg:   ENABLED       **\n",
         "** PassThruStartPeriodicMsg:   DISABLED      **\n"},
        {kStartMsgFilter, "** PassThruStartMsgFilter:     ENABLED       **\n",
         "** PassThruStartMsgFilter:     DISABLED      **\n"},
        {kIoctl, "** PassThruIoctl:              ENABLED       **\n",
         "** PassThruIoctl:              DISABLED      **\n"},
    };
    for (const DataBit& b : kBits) jtrace("%s", isSet(b.bit) ? b.enabled : b.disabled);
    // The count is padded to eight places so that the closing stars stay in their column up to
    // 99999999.
    jtrace("** Number of Data Bytes:       %-8u      **\n", dataBytes());
  } else {
    jtrace("** Debugging:                  DISABLED      **\n");
  }
  jtrace("%s", kEmpty);
  jtrace("%s", kStars);
  jtrace("%s", kStars);
}

std::string CDbgData::codeText(uint32_t code) const {
  if (symbolic()) return names::errorName(code);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// A second call with the same id replaces the protocol, so a reused number shows its latest owner.
void CDbgData::remember(uint32_t id, uint32_t protocolId) {
  std::lock_guard<std::mutex> guard(mapLock_);
  names_[id] = protocolId;
}

void CDbgData::forget(uint32_t id) {
  std::lock_guard<std::mutex> guard(mapLock_);
  names_.erase(id);
}

// The lock covers just the lookup, and the name is built as a separate string, so the formatting
// below runs without holding up other threads. An unknown id is looked up with find(), which adds
// no entry.
std::string CDbgData::idText(uint32_t id) const {
  std::string name = "INVALId ChannelId";
  {
    std::lock_guard<std::mutex> guard(mapLock_);
    auto it = names_.find(id);
    if (it != names_.end()) name = names::protocolName(it->second);
  }
  char head[16];
  std::snprintf(head, sizeof head, "0x%08X", id);
  return std::string(head) + " (" + name + ")";
}
