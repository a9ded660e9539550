/*
 * Provides what the tests share: the process-wide fault counter, the start of a test, which stores
 * the interface and writes the heading, and the reading of the ECU address. The counter is atomic,
 * so a worker may raise it while another thread reads it.
 */
#include "Checkup.h"

#include <atomic>
#include <cctype>

#include "FaultCounter.h"
#include "Texts.h"
#include "platform/time.h"

namespace checkup {

namespace {
std::atomic<uint32_t> g_faults{0};
}  // namespace

uint32_t faultCount() { return g_faults.load(); }
void addFault() { g_faults.fetch_add(1); }

Checkup::Checkup(LogFn log, std::function<void(uint32_t)> pause)
    : log_(std::move(log)), pause_(pause ? std::move(pause) : [](uint32_t ms) { plat::pause(ms); }) {}

void Checkup::beginTest(const TestInput& in, const char* head) {
  (void)Settings::saveInterface(in.interfaceIndex);
  log_.line(text::kRule);
  log_.line(head);
}

uint64_t parseEcuAddress(const std::string& text, std::string* digits) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  digits->clear();
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    *digits += c;
    const uint64_t d = static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
    // Once above 0xFFFFFFFF the value stops growing, so long input cannot overflow: "123456789A"
    // stays at 0x123456789, while *digits still gets all ten digits.
    value = value > 0xFFFFFFFFull ? value : value * 16 + d;
  }
  return value;
}

}  // namespace checkup
