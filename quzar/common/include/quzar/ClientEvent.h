// The application's event: an eventfd it registers with QZSETEVENT. We keep
// a duplicate of the descriptor, so a descriptor number the application
// closes and reuses is never written to, and the application's own
// descriptor is never closed here. Thread-safe; signal() never blocks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/devices.h"

namespace qz {

class ClientEvent {
 public:
  // fd 0 or -1 unregisters. false (and unregistered) when fd is no eventfd
  // of this process.
  bool set(int fd);
  void signal() const;
  bool registered() const;

 private:
  mutable std::mutex mu_;
  std::optional<plat::dev::EventReference> ref_;
};

}  // namespace qz
