// Serves one box over TCP (the network box's "Tk Port"): the frame stream in
// both directions, raw, no extra framing.
//
// One box, one connection at a time: a new connection takes the box over and
// the earlier one is closed (a PC that vanished without closing must not
// lock the box out). The box keeps its state across connections; the PC
// soft-resets it at open anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "boxsim/box.h"

namespace boxsim {

class TcpServer {
 public:
  explicit TcpServer(Box& box);  // the box must outlive the server
  ~TcpServer();                  // stop()
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on address:port (0: a free port) and starts serving. Returns the
  // port, or 0 with *error on failure (also when already started).
  uint16_t start(const std::string& address, uint16_t port, std::string* error = nullptr);
  uint16_t port() const { return port_; }
  bool connected() const;            // a PC is connected now
  uint64_t connectionsAccepted() const;
  // Drops the current connection (a lost link); the server keeps listening.
  void disconnectAll();
  // Stops listening and serving; bounded (threads stop through their exit
  // events). Safe to call twice.
  void stop();

 private:
  struct Impl;
  Box& box_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace boxsim
