// A private session bus with a recording notification server, for the tests
// of desktop notifications: dbus-daemon on a socket in a temporary folder,
// notify_recorder owning org.freedesktop.Notifications on it. Both end with
// the object.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testenv {

class NotifyBus {
 public:
  explicit NotifyBus(bool withServer = true)
      : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:dir=" + dir_.path().string()}) {
    if (!daemon_.readLine(&address_, 30000)) return;
    if (withServer) {
      server_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{buildDir() + "/bin/notify_recorder", dir_.file("calls.txt")},
          std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
      std::string line;
      ready_ = server_->readLine(&line, 30000) && line == "ready";
    } else {
      ready_ = true;
    }
  }
  bool ready() const { return ready_ && !address_.empty(); }
  const std::string& address() const { return address_; }

  // The calls recorded so far, one line each.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("calls.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until at least n calls were recorded.
  std::vector<std::string> awaitCalls(size_t n, int timeoutMs = 30000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto lines = calls();
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = calls();
    }
    return lines;
  }

 private:
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
  std::unique_ptr<ChildProcess> server_;
  bool ready_ = false;
};

}  // namespace testenv
