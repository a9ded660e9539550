#include "boxsim/faults.h"

namespace boxsim {

void Faults::dropAnswers(uint32_t n) { std::lock_guard l(mu_); drop_ = n; }
void Faults::delayAnswers(uint32_t ms) { std::lock_guard l(mu_); delayMs_ = ms; }
void Faults::duplicateAnswers(uint32_t n) { std::lock_guard l(mu_); duplicate_ = n; }

void Faults::corruptNextAnswer(size_t offset, uint8_t mask) {
  std::lock_guard l(mu_);
  corrupt_ = true;
  corruptOffset_ = offset;
  corruptMask_ = mask;
}

void Faults::injectGarbage(std::vector<uint8_t> bytes) {
  std::lock_guard l(mu_);
  garbage_.insert(garbage_.end(), bytes.begin(), bytes.end());
}

void Faults::setSilent(bool on) { std::lock_guard l(mu_); silent_ = on; }
void Faults::unplugAfterAnswers(uint32_t n) { std::lock_guard l(mu_); unplugAfter_ = n; }
void Faults::unplug() {
  std::function<void()> action;
  {
    std::lock_guard l(mu_);
    action = unplugAction_;
  }
  if (action) action();
}

void Faults::setUnplugAction(std::function<void()> action) {
  std::lock_guard l(mu_);
  unplugAction_ = std::move(action);
}

void Faults::clear() {
  std::lock_guard l(mu_);
  drop_ = delayMs_ = duplicate_ = 0;
  corrupt_ = false;
  garbage_.clear();
  silent_ = false;
  unplugAfter_ = -1;
}

Faults::Plan Faults::planNextFrame() {
  std::lock_guard l(mu_);
  Plan p;
  if (silent_) {
    p.send = false;
    return p;
  }
  // A dropped frame still counts towards a pending unplug: the link goes
  // down after n frames the box produced, sent or not.
  if (unplugAfter_ == 0) {
    // The link was to drop before this frame; it is lost with the link.
    p.send = false;
    p.unplugAfter = true;
    unplugAfter_ = -1;
    return p;
  }
  if (unplugAfter_ > 0 && --unplugAfter_ == 0) {
    p.unplugAfter = true;
    unplugAfter_ = -1;
  }
  if (drop_ > 0) {
    --drop_;
    p.send = false;
    return p;
  }
  p.delayMs = delayMs_;
  if (duplicate_ > 0) {
    --duplicate_;
    p.copies = 2;
  }
  p.garbage.swap(garbage_);
  if (corrupt_) {
    corrupt_ = false;
    p.corrupt = true;
    p.corruptOffset = corruptOffset_;
    p.corruptMask = corruptMask_;
  }
  return p;
}

}  // namespace boxsim
