/*
 * Runs a program found through PATH, with no shell in between, and blocks until it ends. The
 * result is its exit status, or -1 with the reason in *error when the caller passed one.
 */
#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

namespace plat {

int runProgram(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program";
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp reads up to a null pointer; the other entries point into argv's strings, which
  // outlive the call.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    if (error) *error = argv[0] + ": " + strerror(rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (error) *error = argv[0] + ": " + strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (error) *error = argv[0] + ": ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}

}  // namespace plat
