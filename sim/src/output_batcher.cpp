/*
 * Gathers small pushes into fewer, larger writes while keeping their order. A push after a quiet
 * gap is written at once on the caller's thread; pushes that follow closely collect in pending_,
 * and the sender thread writes them in blocks of at most maxBlock_ bytes. Both paths set writing_
 * under mu_ and release the lock for the write itself, so one write runs at a time. After a failed
 * write the buffered bytes are dropped and later pushes return without effect.
 */
#include "boxsim/output_batcher.h"

#include <algorithm>

namespace boxsim {

OutputBatcher::OutputBatcher(Write write, size_t maxBlock)
    : write_(std::move(write)), maxBlock_(std::max<size_t>(maxBlock, 1)) {
  sender_ = std::thread([this] { run(); });
}

OutputBatcher::~OutputBatcher() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  settled_.notify_all();
  sender_.join();
}

// Both writers call this with mu_ held again.
void OutputBatcher::finishWrite(bool ok) {
  writing_ = false;
  ++writes_;
  if (!ok) {
    failed_ = true;
    pending_.clear();
  }
  settled_.notify_all();
  if (!pending_.empty()) work_.notify_one();
}

void OutputBatcher::push(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::unique_lock l(mu_);
  // Tested before the append, so one large push can take the buffer past kMaxPending.
  settled_.wait(l, [this] { return pending_.size() < kMaxPending || failed_ || stopping_; });
  if (failed_ || stopping_) return;
  const auto now = Clock::now();
  const bool quiet = now - lastPush_ >= kBurstGap;
  lastPush_ = now;
  if (quiet && pending_.empty() && !writing_ && bytes.size() <= maxBlock_) {
    // Nothing in flight, so writing here keeps the order.
    writing_ = true;
    l.unlock();
    const bool ok = write_(bytes);
    l.lock();
    lastPush_ = Clock::now();  // a push right after this write follows closely
    finishWrite(ok);
    return;
  }
  const bool wasEmpty = pending_.empty();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // The sender looks at the buffer again after each write of its own.
  if (wasEmpty && !writing_) work_.notify_one();
}

void OutputBatcher::flush() {
  std::unique_lock l(mu_);
  settled_.wait(l, [this] { return (pending_.empty() && !writing_) || failed_ || stopping_; });
}

uint64_t OutputBatcher::writes() const {
  std::lock_guard l(mu_);
  return writes_;
}

void OutputBatcher::run() {
  std::vector<uint8_t> block;
  std::unique_lock l(mu_);
  for (;;) {
    work_.wait(l, [this] { return stopping_ || (!pending_.empty() && !writing_); });
    if (stopping_) return;
    if (pending_.size() <= maxBlock_) {
      // The swap avoids a copy and reuses the old block's capacity; clear() then drops the bytes
      // already written.
      block.swap(pending_);
      pending_.clear();
    } else {
      block.assign(pending_.begin(), pending_.begin() + static_cast<long>(maxBlock_));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(maxBlock_));
    }
    writing_ = true;
    l.unlock();
    const bool ok = write_(block);
    l.lock();
    finishWrite(ok);
  }
}

}  // namespace boxsim
