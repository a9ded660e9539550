// The boxsim program run as a separate process, as a user runs it: started
// with its options, its stdout lines read as it prints them, stopped by
// closing its stdin (the program ends when stdin closes) and reaped.
//
//   BoxsimProcess sim({"--usb", dir, "--serial", socket});
//   ASSERT_TRUE(sim.started()) << sim.error();
//   uint16_t port = sim.tcpPort();
//   std::string serial = sim.lineAfter("serial ");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestEnv.h"

extern char** environ;

namespace testenv {

class BoxsimProcess {
 public:
  // Starts build/bin/boxsim with args and reads lines until `expectLines`
  // arrived (the TCP port first, then one line per extra transport), for
  // at most waitMs.
  explicit BoxsimProcess(const std::vector<std::string>& args, size_t expectLines = 1,
                         int waitMs = 10000) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = buildDir() + "/bin/boxsim";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      error_ = "cannot start " + program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ > 0) readLines(expectLines, waitMs);
  }

  ~BoxsimProcess() { stop(); }
  BoxsimProcess(const BoxsimProcess&) = delete;
  BoxsimProcess& operator=(const BoxsimProcess&) = delete;

  bool started() const { return pid_ > 0 && !lines_.empty(); }
  const std::string& error() const { return error_; }
  const std::vector<std::string>& lines() const { return lines_; }
  uint16_t tcpPort() const { return lines_.empty() ? 0 : static_cast<uint16_t>(std::atoi(lines_[0].c_str())); }

  // The rest of the first line that starts with prefix ("" when none).
  std::string lineAfter(const std::string& prefix) const {
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return {};
  }

  // Closes stdin (the program's signal to end) and waits for it; kills it
  // when it does not end within waitMs. Returns the exit status.
  int stop(int waitMs = 10000) {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  void readLines(size_t n, int waitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::string partial;
    while (lines_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        error_ = "boxsim printed " + std::to_string(lines_.size()) + " of " + std::to_string(n) + " lines";
        return;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t got = ::read(stdout_, buf, sizeof buf);
      if (got <= 0) {
        error_ = "boxsim ended early";
        return;
      }
      partial.append(buf, static_cast<size_t>(got));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int status_ = -1;
  std::string error_;
  std::vector<std::string> lines_;
};

}  // namespace testenv
