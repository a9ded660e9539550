/*
 * Joins the text pieces of each thread into whole lines. add() keeps a thread's unfinished line in
 * pending_ and appends it to out once it ends or grows too long; finish() appends what is left
 * over. The caller owns out and writes it.
 */
#include "line_assembler.h"

#include <cstdio>
#include <string_view>

namespace tracesink {

void LineAssembler::appendHead(const Record& record, std::string& line) const {
  if (timestamps_) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%10.3f] ", static_cast<double>(record.timeUs) / 1e6);
    line += stamp;
  }
  line += record.prefix;
  line.append(2u * record.tab, ' ');
}

void LineAssembler::add(const Record& record, std::string& out) {
  if (record.droppedBefore != 0) addDropped(record.droppedBefore, out);

  std::string& line = pending_[record.thread];
  bool atStart = (record.flags & Record::kLineStart) != 0;
  if (atStart && !line.empty()) {
    // The thread's previous piece was cut before its "\n".
    out += line;
    out += '\n';
    line.clear();
  }

  std::string_view text(record.text, record.length);
  while (!text.empty()) {
    if (atStart) {
      appendHead(record, line);
      atStart = false;
    }
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line += text;
      break;
    }
    line += text.substr(0, nl + 1);
    out += line;
    line.clear();
    atStart = true;
    text.remove_prefix(nl + 1);
  }

  // The cut lost the end of the text, so kEndsLine has to tell whether a "\n" went with it: 500
  // characters ending in "\n" arrive as 439 without it.
  if (record.flags & Record::kCut) {
    line += "[...]";
    if (record.flags & Record::kEndsLine) line += '\n';
  }
  if (!line.empty() && (line.back() == '\n' || line.size() > kMaxPending)) {
    out += line;
    if (line.back() != '\n') out += '\n';
    line.clear();
  }
  // Only threads with an open line keep an entry, so the map does not grow with every thread that
  // ever traced.
  if (line.empty()) pending_.erase(record.thread);
}

void LineAssembler::addDropped(uint32_t count, std::string& out) {
  out += "... " + std::to_string(count) + " trace lines dropped\n";
}

void LineAssembler::finish(std::string& out) {
  for (auto& [thread, line] : pending_) {
    out += line;
    out += '\n';
  }
  pending_.clear();
}

}  // namespace tracesink
