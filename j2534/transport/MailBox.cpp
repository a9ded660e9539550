/*
 * Copies one answer in and out of a fixed buffer, changing the full flag and the event under the
 * same lock so that they agree.
 */
#include "transport/MailBox.h"

#include <algorithm>
#include <cstring>

CMailBox::CMailBox(uint32_t capacity) : data_(capacity) {}

void CMailBox::post(const void* src, uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  size_ = std::min(n, static_cast<uint32_t>(data_.size()));
  if (size_ > 0) std::memcpy(data_.data(), src, size_);
  // Set even when size_ is 0: an empty answer still occupies the slot, although fetch() returns 0
  // for it.
  full_ = true;
  event_.set();
}

uint32_t CMailBox::fetch(void* dst, uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!full_) return 0;
  const uint32_t take = std::min(n, size_);
  if (take > 0) std::memcpy(dst, data_.data(), take);
  full_ = false;
  event_.reset();
  return take;
}

void CMailBox::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  full_ = false;
  event_.reset();
}

bool CMailBox::full() const {
  std::lock_guard<std::mutex> guard(lock_);
  return full_;
}
