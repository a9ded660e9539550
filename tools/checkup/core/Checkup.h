// Checkup: the checkup tool without its UI. It keeps the installation state
// and runs the three tests (Quzar, J2534, five-baud), writing every step as
// one line through the Log, in the order technicians know from the tool.
//
// Each test loads its library anew and unloads it at its end; a test whose
// library is not installed does nothing and logs nothing (returns
// NotRun). The tests block the calling thread for their waits (seconds; the
// five-baud test up to about a minute): run them on a worker thread. Fixed
// pauses go through `pause` (a worker's, so a stop request shortens them).
//
// faultCount() is one counter for the whole process, raised only by the
// five-baud test (at most once per run) and never reset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "InstallState.h"
#include "Log.h"
#include "Settings.h"

namespace checkup {

class QuzarConnection;

enum class Outcome { NotRun, Success, Failed };

uint32_t faultCount();

class Checkup {
 public:
  // pause(ms): a fixed pause (scaled by QUARVO_PAUSE_SCALE); nullptr uses
  // the platform's.
  explicit Checkup(LogFn log, std::function<void(uint32_t ms)> pause = {});

  const InstallState& state() const { return state_; }
  void refreshState() { state_.refresh(log_); }

  Outcome quzarTest(const TestInput& in);
  Outcome j2534Test(const TestInput& in);
  Outcome fiveBaudTest(const TestInput& in);

 private:
  void beginTest(const TestInput& in, const char* head);
  void communicationCheck(QuzarConnection& qz);
  bool idExchange(QuzarConnection& qz);  // false when the ID code is missing

  Log log_;
  std::function<void(uint32_t)> pause_;
  InstallState state_;
};

// The ECU address text read as hexadecimal: its leading hex digits (after
// blanks and an optional 0x); 0 for none. *digits gets those digits in
// upper case; the result saturates above 0xFFFFFFFF.
uint64_t parseEcuAddress(const std::string& text, std::string* digits);

}  // namespace checkup
