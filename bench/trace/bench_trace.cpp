// Cost of GTRACE calls for a caller: the three module calls and one TraceIt,
// with tracing off (the default) and on (to a file).
//
// The settings are read when libtracesink loads, so the enabled case runs in
// a second process: without QUARVO_TRACE this program measures the disabled
// case and then runs itself again with QUARVO_TRACE set to a file in /tmp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracesink.h"

namespace {

void traceOneLine() {
  GTRACE.SetModuleFilter(0x10000);
  GTRACE.SetModuleTab(0);
  GTRACE.SetModulePrefix("J2534: ");
  GTRACE.TraceIt("%s(%d): ch %08X len %u data %02X %02X\n", "channel.cpp", 123, 0x1234u, 8u, 0x7Eu,
                 0x01u);
}

void BM_TraceLine(benchmark::State& state) {
  for (auto _ : state) traceOneLine();
  // Lines written include those dropped when the writer falls behind.
  GTRACE.Flush();
}

}  // namespace

int main(int argc, char** argv) {
  const char* trace = std::getenv("QUARVO_TRACE");
  bool enabled = trace != nullptr && *trace != '\0';
  benchmark::RegisterBenchmark(enabled ? "TraceIt/enabled_to_file" : "TraceIt/disabled", BM_TraceLine)
      ->ThreadRange(1, 4);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!enabled && std::getenv("QUARVO_BENCH_NO_REEXEC") == nullptr) {
    std::string file = "/tmp/quarvo_trace_bench_" + std::to_string(std::rand()) + ".txt";
    std::string cmd = "QUARVO_TRACE='" + file + "' '" + std::string(argv[0]) + "'";
    for (int i = 1; i < argc; ++i) cmd += " '" + std::string(argv[i]) + "'";
    int rc = std::system(cmd.c_str());
    std::remove(file.c_str());
    return rc == 0 ? 0 : 1;
  }
  return 0;
}
