// Fault injection on what the box sends to the PC. Thread-safe; every setter
// may be called at any time from tests or from the program's command line.
// "Frame" means every frame the box sends: answers and vehicle messages.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace boxsim {

class Faults {
 public:
  void dropAnswers(uint32_t n);            // the next n frames are not sent
  void delayAnswers(uint32_t ms);          // every frame waits ms (0: off)
  void duplicateAnswers(uint32_t n);       // the next n frames are sent twice
  // The next frame is sent with byte `offset` XORed by mask (an offset past
  // its end hits the last byte, the end marker).
  void corruptNextAnswer(size_t offset, uint8_t mask = 0xFF);
  void injectGarbage(std::vector<uint8_t> bytes);  // sent before the next frame
  void setSilent(bool on);                 // the box receives but never answers
  void unplugAfterAnswers(uint32_t n);     // drop the link after n more frames
  void unplug();                           // drop the link now (no-op when none)
  void clear();                            // all of the above off

  // Used by the box for each outgoing frame.
  struct Plan {
    bool send = true;
    uint32_t copies = 1;
    uint32_t delayMs = 0;
    std::vector<uint8_t> garbage;  // goes out first
    bool corrupt = false;
    size_t corruptOffset = 0;
    uint8_t corruptMask = 0;
    bool unplugAfter = false;  // drop the link once this frame is out
  };
  Plan planNextFrame();
  // What unplug() does; the box installs it (drops the transport's link).
  void setUnplugAction(std::function<void()> action);

 private:
  std::mutex mu_;
  uint32_t drop_ = 0;
  uint32_t delayMs_ = 0;
  uint32_t duplicate_ = 0;
  bool corrupt_ = false;
  size_t corruptOffset_ = 0;
  uint8_t corruptMask_ = 0;
  std::vector<uint8_t> garbage_;
  bool silent_ = false;
  int64_t unplugAfter_ = -1;
  std::function<void()> unplugAction_;
};

}  // namespace boxsim
