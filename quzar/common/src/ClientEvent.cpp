/*
 * Swaps and signals the held event reference under one lock, so a signal meets either the old
 * registration or the new one.
 */
#include "quzar/ClientEvent.h"

namespace qz {

bool ClientEvent::set(int fd) {
  std::optional<plat::dev::EventReference> ref;
  const bool unregister = fd == 0 || fd == -1;
  if (!unregister && fd > 0) ref = plat::dev::EventReference::take(static_cast<uint32_t>(fd));
  std::lock_guard<std::mutex> lock(mu_);
  // When take() yielded nothing, this assignment still drops the previous registration.
  ref_ = std::move(ref);
  return unregister || ref_.has_value();
}

void ClientEvent::signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (ref_) ref_->signal();
}

bool ClientEvent::registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ref_.has_value();
}

}  // namespace qz
