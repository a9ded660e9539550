// Fixture for the export tests: a fresh registry and trace file, passthru32.so
// loaded by path, and helpers that write J2534 device keys whose link library
// is one of the in-process test links (fakelink*.so).
#pragma once

#include <memory>
#include <string>

#include "support/J2534Client.h"
#include "support/TestEnv.h"

class J2534Test : public testenv::EnvTest {
 protected:
  static constexpr const char* kRoot = "Software\\PassThruSupport.04.04\\";

  void SetUp() override {
    EnvTest::SetUp();
    api_ = std::make_unique<testenv::J2534Client>();
  }
  void TearDown() override { api_.reset(); }

  // A device key naming passthru32.so, bound to the USB test link, accepting
  // boards 22, 32 and 41 (the test link reports board 22). Returns the
  // Parameter sub-key for further settings.
  plat::reg::Key addDevice(const std::string& name = "Relay KV",
                           const std::string& functionLibrary = "/opt/quarvo/passthru32.so") {
    auto device = machineKey(kRoot + name);
    device.setString("FunctionLibrary", functionLibrary);
    auto parameter = device.createSub("Parameter");
    parameter.setString("Interface", "USB");
    parameter.setString("Data Link Layer USB", testenv::libraryPath("fakelink.so"));
    parameter.setString("BC", "22,32,41");
    parameter.setString("Fake Log", linkLog());
    return parameter;
  }

  // What the test link was asked, one line per call ("Init 00000042 mode 0",
  // "Cmd 1B 0C0000000C300000", "SetSerialBlocksize 256", "Deinit 1").
  std::string linkLog() const { return dir_.file("link.log"); }
  std::string linkCalls() const { return testenv::readFile(linkLog()); }

  // The trace file once everything queued so far is written. The trace sink
  // reads its settings when it loads, so it must come with passthru32.so
  // (after SetUp set QUARVO_TRACE), never linked into the test program.
  std::string flushedTrace() {
    if (!traceSink_.loaded()) traceSink_ = plat::Library::load(testenv::libraryPath("libtracesink.so"));
    // CTraceSink::Flush() called on GTRACE.
    auto flush = traceSink_.function<void (*)(void*)>("_ZN10CTraceSink5FlushEv");
    void* sink = traceSink_.symbol("GTRACE");
    if (flush != nullptr && sink != nullptr) flush(sink);
    return trace();
  }

  uint32_t open(const char* name = nullptr) {
    uint32_t id = 0;
    EXPECT_EQ(api_->Open(name, &id), 0) << api_->lastError();
    return id;
  }

  std::unique_ptr<testenv::J2534Client> api_;
  plat::Library traceSink_;
};
