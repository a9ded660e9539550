#include "api/PassThruApp.h"

#include <cstdlib>
#include <mutex>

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
  // Once per process. The link libraries clean up in their library
  // destructor, which at exit runs only after every exit handler, so this
  // one runs first however late it was registered.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(closeAllDevices); });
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
