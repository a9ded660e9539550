#include "api/PassThruApp.h"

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

void CPassThruApp::closeDevicesBeforeLinkUnloads() {
  // Once per process. The link libraries clean up in their library
  // destructor, which at exit runs only after every exit handler, so this
  // one runs first however late it was registered. A static object's
  // destructor rather than std::atexit: the compiler registers it for this
  // library (__cxa_atexit with the library's handle), so it also runs when
  // the library is unloaded and never after. std::atexit is bound to the
  // library in the same way only when libc's static stub is linked in; a
  // run-time library that provides atexit itself (ThreadSanitizer's)
  // registers it for the process, and the process then calls into the
  // unloaded library at exit.
  struct DeviceCloser {
    DeviceCloser() { instance(); }  // the application object outlives the closer
    ~DeviceCloser() { instance().devices().closeAll(); }
  };
  static DeviceCloser closer;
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
