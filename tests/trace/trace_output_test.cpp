// The trace sink as a user meets it: trace_driver runs with QUARVO_TRACE and
// friends in its environment, and the tests read what it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Line ends are stripped, so a last line without a newline reads like a complete one. A missing
// file gives an empty list.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Protects blanks and special characters from the shell; the text itself must not contain a single
// quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

class TraceOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep test processes that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("trace_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure without throwing, so cleaning up cannot
    // fail a test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs trace_driver with only the given trace settings; its stderr goes
  // to the file "stderr" (or through the shell text in stderrTo).
  int run(const std::string& settings, const std::string& args, const std::string& stderrTo = "") {
    // Trace settings inherited from the caller are removed first, then those of the test are
    // added; in the other order env could not be relied on to keep them.
    std::string cmd = "env -u QUARVO_TRACE -u QUARVO_TRACE_FILTER -u QUARVO_TRACE_TIME " + settings +
                      " " + quote(TRACE_DRIVER) + " " + args;
    cmd += stderrTo.empty() ? " 2>" + quote(stderrFile().string()) : " " + stderrTo;
    // Returns the wait status from the shell, not the exit code: 0 means success, other codes need
    // WEXITSTATUS.
    return std::system(cmd.c_str());
  }
  fs::path traceFile() const { return dir_ / "trace.txt"; }
  fs::path stderrFile() const { return dir_ / "stderr"; }
  std::string traceSetting() const { return "QUARVO_TRACE=" + quote(traceFile().string()); }

  fs::path dir_;
};

// What "shape" must produce. Each tab level adds two blanks after the prefix, so "P> " with tab 2
// gives four before "data:". The long text is cut after 439 characters, "long " and 434 x, with
// the prefix not counted.
const std::vector<std::string> kShape = {
    "J2534: PassThruOpen(dev, 7)",
    "J2534:   link -5 4000000000",
    "channel : ABC 0000001F",
    "P>     data: 01 A0 FF",
    "L: first",
    "L: second",
    "J2534: long " + std::string(434, 'x') + "[...]",
    "J2534: after",
};

TEST_F(TraceOutput, LineShapeAndFormatsInAFile) {
  ASSERT_EQ(run(traceSetting(), "shape"), 0);
  EXPECT_EQ(readLines(traceFile()), kShape);
  EXPECT_EQ(readAll(stderrFile()), "");

  // A second run appends.
  ASSERT_EQ(run(traceSetting(), "shape"), 0);
  std::vector<std::string> twice = kShape;
  twice.insert(twice.end(), kShape.begin(), kShape.end());
  EXPECT_EQ(readLines(traceFile()), twice);
}

TEST_F(TraceOutput, ToStandardError) {
  ASSERT_EQ(run("QUARVO_TRACE=stderr", "shape"), 0);
  EXPECT_EQ(readLines(stderrFile()), kShape);
}

TEST_F(TraceOutput, FilterKeepsOnlyMatchingModules) {
  ASSERT_EQ(run(traceSetting() + " QUARVO_TRACE_FILTER=0x20000", "shape"), 0);
  EXPECT_EQ(readLines(traceFile()),
            (std::vector<std::string>{"J2534:   link -5 4000000000", "L: first", "L: second"}));

  // The trace file is appended to, so the lines of the first run have to go before the second.
  fs::remove(traceFile());
  ASSERT_EQ(run(traceSetting() + " QUARVO_TRACE_FILTER=zz", "shape"), 0);
  EXPECT_EQ(readLines(traceFile()), kShape) << "an invalid filter keeps everything";
  EXPECT_NE(readAll(stderrFile()).find("QUARVO_TRACE_FILTER"), std::string::npos);
}

// Every line of a text passed through "%s" gets its prefix, also right after
// a line of a module the filter drops, and a cut text still ends its line.
TEST_F(TraceOutput, PreformattedTextsEndTheirLines) {
  const std::string longLine = "J2534: long " + std::string(434, 'x') + "[...]";
  struct Case {
    std::string filter;
    std::vector<std::string> lines;
  };
  // "\nbanner\n\n" holds three lines, the first and last empty, and each gets the prefix. With
  // filter 0x10000 the link line of module 0x20000 disappears, and the line after it must still
  // start with its prefix.
  const Case cases[] = {
      {"", {"J2534:   link line", "J2534: ", "J2534: banner", "J2534: ", longLine, "J2534: after"}},
      {"QUARVO_TRACE_FILTER=0x10000",
       {"J2534: ", "J2534: banner", "J2534: ", longLine, "J2534: after"}},
  };
  for (const Case& c : cases) {
    fs::remove(traceFile());
    ASSERT_EQ(run(traceSetting() + " " + c.filter, "preformatted"), 0) << c.filter;
    EXPECT_EQ(readLines(traceFile()), c.lines) << c.filter;
  }
}

TEST_F(TraceOutput, TimeStampsOnlyWhenAskedFor) {
  ASSERT_EQ(run(traceSetting() + " QUARVO_TRACE_TIME=1", "shape"), 0);
  auto lines = readLines(traceFile());
  ASSERT_EQ(lines.size(), kShape.size());
  // Captures what follows the stamp, so the rest can be compared with the lines expected without
  // time stamps.
  std::regex stamp(R"(\[ *\d+\.\d{3}\] (.*))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1].str(), kShape[i]);
  }
}

TEST_F(TraceOutput, DisabledWritesNothing) {
  // Covers the variable being unset and being set but empty.
  for (const std::string& setting : {std::string(), std::string("QUARVO_TRACE=")}) {
    ASSERT_EQ(run(setting, "shape"), 0) << setting;
    EXPECT_EQ(readAll(stderrFile()), "") << setting;
    EXPECT_FALSE(fs::exists(traceFile())) << setting;
  }
}

// Callers that build their lines first ask Enabled(); it must agree with
// where lines go.
TEST_F(TraceOutput, EnabledTellsWhetherLinesGoAnywhere) {
  // The folder does not exist, so the file cannot be opened, and Enabled() must then report off as
  // well.
  const std::string bad = "QUARVO_TRACE=" + quote((dir_ / "no" / "such" / "t.txt").string());
  struct Case {
    std::string setting;
    int exitCode;
  };
  for (const Case& c : {Case{traceSetting(), 0}, Case{"QUARVO_TRACE=stderr", 0}, Case{"", 3},
                        Case{"QUARVO_TRACE=", 3}, Case{bad, 3}}) {
    const int status = run(c.setting, "enabled");
    // WEXITSTATUS has a meaning only after a normal exit, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << c.setting;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.setting;
  }
}

TEST_F(TraceOutput, UnopenableFileTurnsTracingOffWithAWarning) {
  std::string bad = (dir_ / "no" / "such" / "dir" / "t.txt").string();
  ASSERT_EQ(run("QUARVO_TRACE=" + quote(bad), "shape"), 0);
  EXPECT_NE(readAll(stderrFile()).find("cannot open"), std::string::npos);
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(TraceOutput, ManyThreadsAtOnceKeepEveryLineWhole) {
  // Every third line is written in three pieces, so a thread makes 167 * 3 + 333 = 834 trace calls
  // and all eight together 6672.
  constexpr int kThreads = 8, kLines = 500;  // stays below the queue size: nothing may drop
  ASSERT_EQ(run(traceSetting(), "threads " + std::to_string(kThreads) + " " + std::to_string(kLines)), 0);
  std::map<std::string, int> seen;
  for (const auto& line : readLines(traceFile())) ++seen[line];
  for (int t = 0; t < kThreads; ++t) {
    // Rebuilds the prefix and indent the driver uses for thread t: thread 5 gets "B: " and, as 5 %
    // 3 is 2, four blanks.
    std::string head = std::string(t % 2 ? "B: " : "A: ") + std::string(2 * (t % 3), ' ');
    for (int i = 0; i < kLines; ++i) {
      std::string expected = head + "t" + std::to_string(t) + " line " + std::to_string(i) + " end";
      auto it = seen.find(expected);
      ASSERT_TRUE(it != seen.end() && it->second == 1) << "missing or repeated: " << expected;
      // Removing each line found leaves just the broken or unexpected ones for the check at the
      // end.
      seen.erase(it);
    }
  }
  EXPECT_TRUE(seen.empty()) << "unexpected line: " << seen.begin()->first;
}

TEST_F(TraceOutput, FullQueueDropsAndCountsLines) {
  // The reader of the trace stalls for a second, so the writer blocks and
  // the queue fills; callers must carry on and the losses be reported.
  constexpr int kThreads = 4, kLines = 50000;
  std::string out = (dir_ / "out").string();
  // The order of the redirections matters: stderr is first sent to the pipe, then stdout is
  // discarded; reversed, both would be discarded. The status of a pipeline is that of its last
  // command, so 0 here speaks for the reader, not for trace_driver.
  ASSERT_EQ(run("QUARVO_TRACE=stderr",
                "flood " + std::to_string(kThreads) + " " + std::to_string(kLines),
                "2>&1 >/dev/null | (sleep 1; cat > " + quote(out) + ")"),
            0);
  // One blank belongs to the prefix and each tab level adds two, so lines have 1, 3 or 5.
  std::regex line(R"([AB]: {1,5}t\d line \d+ end)");  // prefix, then 0-2 tab levels
  std::regex dropped(R"(\.\.\. (\d+) trace lines dropped)");
  long written = 0, lost = 0, reports = 0;
  for (const auto& l : readLines(out)) {
    std::smatch m;
    if (std::regex_match(l, m, dropped)) {
      lost += std::stol(m[1].str());
      ++reports;
    } else {
      ASSERT_TRUE(std::regex_match(l, line)) << "broken line: " << l;
      ++written;
    }
  }
  EXPECT_GT(reports, 0);
  EXPECT_GT(written, 0);
  // In flood mode a line is a single trace call, so written and dropped lines must add up exactly
  // to 4 * 50000 = 200000; a loss that was not reported would show here.
  EXPECT_EQ(written + lost, long{kThreads} * kLines);
}

}  // namespace
