// Goals of a benchmark program, judged on the median of its repetitions.
//
// A program lists its goals in a table and runs through runJudged(): the
// usual Google Benchmark console output, then one line per goal with the
// figure it was judged on, "GOAL MISSED: <benchmark>: <goal> (<figure>)" for
// each goal missed, and an exit code of 1 when a goal was missed or a run
// failed (0 otherwise). A goal whose benchmark was filtered out is not
// judged.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace benchgoal {

enum class Kind {
  AtLeast,         // the median of the counter is at least the limit
  AtMost,          // the median of the counter is at most the limit
  AtMostEveryRun,  // no repetition has more than the limit (lost frames: 0)
};

struct Goal {
  const char* benchmark;  // name and arguments: "BM_Receive/DEFAULT", "BM_SerialPayload/256"
  const char* counter;
  Kind kind;
  double limit;
  const char* text;  // the goal in words, for the report
};

class JudgingReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    std::vector<std::map<std::string, double>> runs;  // one per repetition
    std::map<std::string, double> median;
    bool failed = false;
    std::string error;
  };

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      const std::string& args = r.run_name.args;
      Figures& f = figures_[r.run_name.function_name + (args.empty() ? "" : "/" + args)];
      if (r.error_occurred) {
        f.failed = true;
        f.error = r.error_message;
        continue;
      }
      std::map<std::string, double> values;
      for (const auto& [name, counter] : r.counters) values[name] = counter.value;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") f.median = values;
      } else {
        f.runs.push_back(values);
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // The median over the repetitions (Google Benchmark reports it only for
  // more than one repetition).
  static double medianOf(const Figures& f, const std::string& counter) {
    if (auto m = f.median.find(counter); m != f.median.end()) return m->second;
    std::vector<double> v;
    for (const auto& run : f.runs)
      if (auto c = run.find(counter); c != run.end()) v.push_back(c->second);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  // Prints the judgement; true when every judged goal was met.
  bool judge(std::span<const Goal> goals) const {
    bool ok = true;
    std::printf("\nGoals (median of the repetitions):\n");
    for (const auto& [name, f] : figures_) {
      if (f.failed) {
        std::printf("GOAL MISSED: %s: the run failed: %s\n", name.c_str(), f.error.c_str());
        ok = false;
      }
    }
    for (const Goal& g : goals) {
      auto it = figures_.find(g.benchmark);
      if (it == figures_.end() || it->second.failed) continue;
      const Figures& f = it->second;
      double figure = 0;
      bool met = true;
      switch (g.kind) {
        case Kind::AtLeast:
          figure = medianOf(f, g.counter);
          met = figure >= g.limit;
          break;
        case Kind::AtMost:
          figure = medianOf(f, g.counter);
          met = figure <= g.limit;
          break;
        case Kind::AtMostEveryRun:
          for (const auto& run : f.runs)
            if (auto c = run.find(g.counter); c != run.end()) figure = std::max(figure, c->second);
          met = figure <= g.limit;
          break;
      }
      std::printf("%-12s %s: %s = %.4g (goal: %s)\n", met ? "met" : "GOAL MISSED:", g.benchmark,
                  g.counter, figure, g.text);
      ok = ok && met;
    }
    return ok;
  }

 private:
  std::map<std::string, Figures> figures_;
};

// Ends a run with an error. Google Benchmark keeps the message's pointer
// until it reports, so the text is kept here for the program's life.
inline void skip(benchmark::State& state, const std::string& what) {
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(what));
  std::fprintf(stderr, "%s\n", what.c_str());
  state.SkipWithError(kept.back()->c_str());
}

// Runs the registered benchmarks and judges the goals; returns the exit code.
inline int runJudged(int argc, char** argv, std::span<const Goal> goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  JudgingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool ok = reporter.judge(goals);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace benchgoal
