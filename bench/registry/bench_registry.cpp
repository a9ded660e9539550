// Registry hives of hostile and of ordinary size:
//  * BM_ParseOrdinary: a 1 MiB hive of ordinary device keys (goal: under
//    50 ms per parse);
//  * BM_ParseRemovals: 5,000 keys each followed by its "[-Key]" section
//    (goal: under 50 ms; the removal used to rescan every key);
//  * BM_ParseDeepKey: a 200 KB file whose key is 100,000 levels deep, refused
//    at its depth (goal: under 50 ms and no memory growth);
//  * BM_ReadUnchanged: one value read through plat::reg from the 1 MiB hive
//    file, parsed once and then reused (goal: under 1 ms per read).
// After the Google Benchmark report the goals are checked on their own
// timing loop (processor time); the program exits 1 when one is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/regfile.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Root;

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

std::string ordinaryHive(size_t bytes) {
  std::string text = kHeader;
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Device " + std::to_string(i);
    text += key + "]\n\"FunctionLibrary\"=\"/opt/quarvo/lib/passthru32.so\"\n\"Vendor\"=\"Quarvo\"\n\n";
    text += key + "\\Parameter]\n\"Interface\"=\"DEFAULT\"\n\"Tk Port\"=dword:00001a0b\n"
                  "\"USB Devices\"=hex:04,00,00,00,08,00,00,00\n\"BC\"=\"42\"\n\n";
  }
  return text;
}

std::string removalHive(int keys) {
  std::string text = kHeader;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "HKEY_LOCAL_MACHINE\\Software\\K" + std::to_string(i);
    text += "[" + key + "]\n\"a\"=\"1\"\n[-" + key + "]\n";
  }
  return text;
}

std::string deepHive() {
  std::string text = kHeader + "[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 100000; ++i) text += "\\k";
  return text + "]\n\"a\"=\"1\"\n";
}

void parse(const std::string& bytes) {
  try {
    Hive h = Hive::parse(bytes, "bench.reg", Root::LocalMachine);
    benchmark::DoNotOptimize(h);
  } catch (const plat::reg::RegistryError&) {
    // the deep key is refused; refusing it fast is the goal
  }
}

struct Files {
  fs::path dir;
  Files() {
    dir = fs::temp_directory_path() /
          ("bench-registry-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    ::setenv("QUARVO_REGISTRY_DIR", dir.c_str(), 1);
    std::ofstream(dir / "machine.reg", std::ios::binary) << ordinaryHive(1u << 20);
    // A file changed within the last clock tick is parsed at every read.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void readOne() {
  auto key = plat::reg::Key::open(Root::LocalMachine, "Software\\PassThruSupport.04.04\\Device 77\\Parameter");
  benchmark::DoNotOptimize(key && key->getDword("Tk Port"));
}

// Median processor milliseconds of work over a few runs (processor time,
// so that other programs on a shared machine do not count).
double medianMs(const std::function<void()>& work, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::clock_t t0 = std::clock();
    work();
    ms.push_back(1000.0 * static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ordinary = ordinaryHive(1u << 20);
  const std::string removals = removalHive(5000);
  const std::string deep = deepHive();
  Files files;
  benchmark::RegisterBenchmark("BM_ParseOrdinary", [&](benchmark::State& s) {
    for (auto _ : s) parse(ordinary);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ParseRemovals", [&](benchmark::State& s) {
    for (auto _ : s) parse(removals);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ParseDeepKey", [&](benchmark::State& s) {
    for (auto _ : s) parse(deep);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReadUnchanged", [](benchmark::State& s) {
    for (auto _ : s) readOne();
  })->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  struct Goal {
    const char* name;
    double limitMs;
    std::function<void()> work;
  };
  const Goal goals[] = {
      {"1 MiB ordinary hive parse", 50, [&] { parse(ordinary); }},
      {"5,000 removal sections parse", 50, [&] { parse(removals); }},
      {"100,000-level key refused", 50, [&] { parse(deep); }},
      {"value read from an unchanged 1 MiB hive", 1, readOne},
  };
  int missed = 0;
  for (const Goal& g : goals) {
    const double ms = medianMs(g.work, 9);
    const bool ok = ms < g.limitMs;
    std::printf("%-42s %8.2f ms (goal < %g ms) %s\n", g.name, ms, g.limitMs, ok ? "ok" : "MISSED");
    missed += ok ? 0 : 1;
  }
  return missed == 0 ? 0 : 1;
}
