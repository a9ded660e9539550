// The user's interrupt (Ctrl+C) of a command-line program.
//
// While a HoldInterrupts object lives, Ctrl+C does not end the program:
// each press writes the message to standard error and is counted. Its
// destruction restores what Ctrl+C did before. Process-wide: one object at
// a time (a second one holds nothing). Never throws.
#pragma once

namespace plat {

class HoldInterrupts {
 public:
  explicit HoldInterrupts(const char* message);
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

  // Presses held back since the start of the program.
  static unsigned held();

 private:
  bool active_ = false;
};

}  // namespace plat
