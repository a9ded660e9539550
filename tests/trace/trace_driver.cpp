// Traces through GTRACE as the libraries do; the settings come from the
// environment the test starts it with.
//
//   trace_driver shape            fixed lines covering prefix, tab, pieces, formats
//   trace_driver threads T N      T threads, N lines each, every third line in pieces
//   trace_driver flood T N        T threads, N lines each, as fast as possible
//   trace_driver preformatted     texts passed through "%s", as the libraries do
//   trace_driver enabled          exit code 0 when tracing is on, 3 when off
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tracesink.h"

namespace {

void module(uint32_t filter, uint32_t tab, const char* prefix) {
  GTRACE.SetModuleFilter(filter);
  GTRACE.SetModuleTab(tab);
  GTRACE.SetModulePrefix(prefix);
}

void shape() {
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("PassThruOpen(%s, %u)\n", "dev", 7u);
  module(0x20000, 1, "J2534: ");
  GTRACE.TraceIt("link %d %lu\n", -5, 4000000000ul);
  module(0x10000, 0, "");
  GTRACE.TraceIt("channel : %X %08X\n", 0xABCu, 0x1Fu);
  // One line from several calls: the prefix only at its start.
  module(0x10000, 2, "P> ");
  GTRACE.TraceIt("data:");
  for (unsigned b : {0x01u, 0xA0u, 0xFFu}) {
    module(0x10000, 2, "P> ");
    GTRACE.TraceIt(" %02X", b);
  }
  module(0x10000, 2, "P> ");
  GTRACE.TraceIt("\n");
  // Two lines in one call.
  module(0x20000, 0, "L: ");
  GTRACE.TraceIt("first\nsecond\n");
  // Too long for one record.
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("long %s\n", std::string(1000, 'x').c_str());
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("after\n");
}

// The libraries format a line themselves and hand it over as "%s": the end of
// a line is in the text, not in the format.
void preformatted() {
  module(0x20000, 1, "J2534: ");
  GTRACE.TraceIt("%s", "link line\n");
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("%s", "\nbanner\n\n");
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("%s", ("long " + std::string(1000, 'x') + "\n").c_str());
  module(0x10000, 0, "J2534: ");
  GTRACE.TraceIt("%s", "after\n");
}

void threads(int count, int lines, bool pieces) {
  std::vector<std::thread> all;
  for (int t = 0; t < count; ++t) {
    all.emplace_back([=] {
      for (int i = 0; i < lines; ++i) {
        module(0x10000 << (t % 2), static_cast<uint32_t>(t % 3), t % 2 ? "B: " : "A: ");
        if (pieces && i % 3 == 0) {
          GTRACE.TraceIt("t%d ", t);
          module(0x10000 << (t % 2), static_cast<uint32_t>(t % 3), t % 2 ? "B: " : "A: ");
          GTRACE.TraceIt("line %d", i);
          module(0x10000 << (t % 2), static_cast<uint32_t>(t % 3), t % 2 ? "B: " : "A: ");
          GTRACE.TraceIt(" end\n");
        } else {
          GTRACE.TraceIt("t%d line %d end\n", t, i);
        }
      }
    });
  }
  for (auto& t : all) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int count = argc > 2 ? std::atoi(argv[2]) : 0;
  int lines = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "shape") {
    shape();
  } else if (mode == "preformatted") {
    preformatted();
  } else if (mode == "threads") {
    threads(count, lines, true);
  } else if (mode == "flood") {
    threads(count, lines, false);
  } else if (mode == "enabled") {
    return GTRACE.Enabled() ? 0 : 3;
  } else {
    std::fprintf(stderr, "usage: trace_driver shape | preformatted | threads T N | flood T N | enabled\n");
    return 2;
  }
  GTRACE.Flush();
  return 0;
}
