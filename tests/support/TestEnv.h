// The GoogleTest base of the suites: a fresh temporary directory per test
// that also holds the registry hives (QUARVO_REGISTRY_DIR) and the trace file
// (QUARVO_TRACE), so tests run in parallel without touching /etc or $HOME.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "support/TempDir.h"

namespace testenv {

// A test with its own temporary directory, registry hives and trace file.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARVO_REGISTRY_DIR", dir_.path().c_str(), 1);
    ::setenv("QUARVO_TRACE", traceFile().c_str(), 1);
  }

  std::string traceFile() const { return dir_.file("trace.log"); }
  std::string trace() const { return readFile(traceFile()); }

  static plat::reg::Key machineKey(const std::string& path) {
    return plat::reg::Key::create(plat::reg::Root::LocalMachine, path);
  }

  TempDir dir_;
};

}  // namespace testenv
