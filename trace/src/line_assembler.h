// Turns queued records into output lines: the prefix and indentation at the
// start of each line, pieces of one thread's line joined until its "\n", so
// that lines of different threads never mix. Not thread-safe: only the
// writer uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "trace_record.h"

namespace tracesink {

class LineAssembler {
 public:
  // A line still without "\n" is written out once it grows past this.
  static constexpr size_t kMaxPending = 4096;

  explicit LineAssembler(bool timestamps) : timestamps_(timestamps) {}

  // Appends to out every line that the record completes.
  void add(const Record& record, std::string& out);
  // Appends "... N trace lines dropped\n".
  static void addDropped(uint32_t count, std::string& out);
  // Appends every unfinished line, each closed with "\n".
  void finish(std::string& out);

 private:
  void appendHead(const Record& record, std::string& line) const;

  bool timestamps_;
  std::map<uint32_t, std::string> pending_;  // by thread number
};

}  // namespace tracesink
