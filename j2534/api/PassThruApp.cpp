#include "api/PassThruApp.h"

#include <cstdlib>

void CError::set(const std::string& text) {
  plat::Lock guard(lock_);
  text_ = text.substr(0, kMaxText);
}

void CError::clear() {
  plat::Lock guard(lock_);
  text_.clear();
}

std::string CError::take() {
  plat::Lock guard(lock_);
  std::string text;
  text.swap(text_);
  return text;
}

std::string CError::peek() const {
  plat::Lock guard(lock_);
  return text_;
}

CPassThruApp::CPassThruApp() : devices_(error_) {}

CPassThruApp& CPassThruApp::instance() {
  static CPassThruApp app;
  return app;
}

namespace {
void closeAllDevices() { CPassThruApp::instance().devices().closeAll(); }
}  // namespace

void CPassThruApp::closeDevicesBeforeLinkUnloads() {
  // One handler per bind: a link library loaded again after an unload
  // registers its clean-up anew, so ours must come after it every time.
  std::atexit(closeAllDevices);
}

CCallGuard::CCallGuard(std::atomic<uint32_t>& flag) : flag_(flag) { enter(); }

CCallGuard::~CCallGuard() { suspend(); }

void CCallGuard::enter() {
  if (flag_.exchange(1) != 0) jtrace("**********  MultiThreadCall  **********\n");
  active_ = true;
}

void CCallGuard::suspend() {
  if (!active_) return;
  flag_.store(0);
  active_ = false;
}

void CCallGuard::resume() {
  if (!active_) enter();
}
