// Writers in several processes and threads: every change is applied to the
// current file under the lock, so none is lost, and readers never see a
// half-written hive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "reg_test_util.h"

using plat::reg::Key;
using plat::reg::Root;

namespace {

constexpr uint32_t kIncrements = 200;

// Adds one to `name` kIncrements times; each step is its own read and write.
void incrementLoop(const std::string& name) {
  for (uint32_t i = 0; i < kIncrements; ++i) {
    Key k = Key::create(Root::LocalMachine, "Software\\Counters");
    k.setDword(name, k.getDword(name).value_or(0) + 1);
  }
}

class RegistryConcurrency : public regtest::TempRegistry {};

TEST_F(RegistryConcurrency, TwoProcessesWritingDistinctValuesLoseNothing) {
  Key::create(Root::LocalMachine, "Software\\Counters").setString("Note", "shared");
  std::vector<pid_t> children;
  for (const char* name : {"first", "second"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        incrementLoop(name);
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    children.push_back(pid);
  }
  // Read while they write: every read sees a complete hive.
  std::vector<int> status(children.size(), -1);
  int reads = 0;
  for (size_t running = children.size(); running > 0;) {
    auto k = Key::open(Root::LocalMachine, "Software\\Counters");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->getString("Note"), "shared");
    ++reads;
    running = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      if (status[i] != -1) continue;
      int st = 0;
      pid_t r = waitpid(children[i], &st, WNOHANG);
      if (r == 0)
        ++running;
      else
        status[i] = r == children[i] ? st : 0x7f00;  // lost child counts as failed

    }
  }
  for (int st : status) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  auto k = Key::open(Root::LocalMachine, "Software\\Counters");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->getDword("first"), kIncrements);
  EXPECT_EQ(k->getDword("second"), kIncrements);
  EXPECT_GT(reads, 0);
}

TEST_F(RegistryConcurrency, ThreadsOfOneProcessAreSerialisedToo) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const char* name : {"a", "b", "c"}) {
    threads.emplace_back([name, &failures] {
      try {
        incrementLoop(name);
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto k = Key::open(Root::LocalMachine, "Software\\Counters");
  ASSERT_TRUE(k);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(k->getDword(name), kIncrements) << name;
}

}  // namespace
