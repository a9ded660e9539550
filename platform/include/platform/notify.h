// Desktop notifications over the session bus (org.freedesktop.Notifications),
// in place of the shell's notification icon and its balloons.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat::notify {

// Standard icon names for the balloon icon flags of the shell (0 none,
// 1 information, 2 warning, 3 error).
const char* iconForFlags(uint32_t flags);

// One notification of its owner, shown and then updated in place (the
// server's id is passed as replaces_id). No call blocks: each queues its
// request for the notifier's own thread, which connects to the session bus
// named by DBUS_SESSION_BUS_ADDRESS on first use. Without a session bus (root,
// a service, ssh), or when the bus or the server fails, nothing is shown and
// nothing is reported. Thread-safe.
class Notifier {
 public:
  explicit Notifier(std::string appName);
  // Stops the thread: a bus call in progress ends within its time-out (2 s).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notification, or replaces the one shown. timeoutMs as the
  // server takes it (-1 the server's default, 0 never expires).
  void show(const std::string& summary, const std::string& body, const std::string& icon,
            int32_t timeoutMs);
  // Withdraws the notification when one is shown.
  void close();
  // Waits up to timeoutMs until every request made so far was handled (sent,
  // or dropped for want of a bus). For tests and orderly ends.
  bool flush(uint32_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::notify
