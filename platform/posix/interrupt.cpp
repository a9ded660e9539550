/*
 * Holds back Ctrl-C while a HoldInterrupts object is active: SIGINT is counted and answered with a
 * message instead of ending the process.
 */
#include "platform/interrupt.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace plat {

namespace {

std::atomic<bool> g_active{false};
std::atomic<unsigned> g_held{0};
const char* volatile g_message = nullptr;
struct sigaction g_previous;

void onInterrupt(int) {
  g_held.fetch_add(1, std::memory_order_relaxed);
  const char* m = g_message;
  if (m != nullptr) {
    // write() is safe in a signal handler; a short write is not retried.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, m, strlen(m));
  }
}

}  // namespace

HoldInterrupts::HoldInterrupts(const char* message) {
  bool expected = false;
  // One holder at a time: a nested object stays inactive, and its destructor then changes nothing.
  if (!g_active.compare_exchange_strong(expected, true)) return;
  // Set before the handler goes in and cleared after the old one is back. Only the pointer is
  // kept, so the text must outlive the object.
  g_message = message;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, &g_previous) != 0) {
    g_active = false;
    return;
  }
  active_ = true;
}

HoldInterrupts::~HoldInterrupts() {
  if (!active_) return;
  ::sigaction(SIGINT, &g_previous, nullptr);
  g_message = nullptr;
  g_active = false;
}

unsigned HoldInterrupts::held() { return g_held.load(); }

}  // namespace plat
