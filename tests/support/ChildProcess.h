// A program run by a test as a user would run it: its own process, the test's
// environment plus a few variables, no input (/dev/null), stdout and stderr
// together in one pipe.
// The destructor ends a program that still runs (SIGTERM, then SIGKILL) and
// reaps it, so no test leaves a process behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testenv {

class ChildProcess {
 public:
  // argv[0] is the program's path; env holds "NAME=value" entries that
  // replace or add to the test's environment. started() tells if it ran.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No input: a program that waits for its input to end sees the end.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> argText = argv, envText = mergedEnvironment(env);
    std::vector<char*> args = pointers(argText), envp = pointers(envText);
    if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (!reap(5000)) {
        ::kill(pid_, SIGKILL);
        reap(kForever);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of output without its line end; false at the end of the
  // output or when none came within timeoutMs.
  bool readLine(std::string* line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (!fill(end)) return false;
    }
  }

  // Waits up to timeoutMs for the program to end and returns its exit code
  // (-1 when it did not end in time or ended by a signal); *output receives
  // what it printed and was not read yet.
  int wait(int timeoutMs, std::string* output = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fill(end)) {
    }
    if (output != nullptr) *output = buffer_;
    buffer_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!reap(std::max<int>(0, static_cast<int>(left.count())))) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  static std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
      if (!replaced) result.push_back(entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
  }
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
  }

  // Reads what is there; false at the end of the output or at the deadline.
  bool fill(std::chrono::steady_clock::time_point end) {
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Collects the exit status within timeoutMs (0: only if it has ended);
  // kForever waits as long as it takes.
  static constexpr int kForever = -1;
  bool reap(int timeoutMs) {
    if (exited_) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, timeoutMs == kForever ? 0 : WNOHANG);
      if (r == pid_) return exited_ = true;
      if (r < 0) return false;
      if (std::chrono::steady_clock::now() >= end) return false;
      ::usleep(10000);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace testenv
