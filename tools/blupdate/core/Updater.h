// The update of the loader in flash, over a link whose box runs its loader:
// the flash programmer into RAM, its identification steps (0x06, 0x01), the
// boot image in 0x02 blocks, erase (0x03) and program (0x04) with their
// status polls (0x05), reported step by step.
//
// Nothing is erased unless every block was taken: each sub-command must get
// a well-formed answer, a block's answer must say it was taken (status 1),
// and erase and program must be started with status 1. The polls are bounded
// in time; a poll status other than done (0) or busy (1) is a failure.
// Blocks: UI-free, runs on the caller's (worker) thread.
#pragma once

#include <cstdint>
#include <string>

#include "BootImage.h"
#include "ProgrammerLink.h"

namespace blupdate {

// Status steps: the number k of the status text 117 + k.
enum Step : int {
  kStepInitializing = 0,
  kStepDownload = 1,
  kStepErase = 2,
  kStepProgram = 3,
  kStepSucceeded = 4,
  kStepFailed = 5,
};

class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void step(int k) = 0;           // show status text 117 + k
  virtual void progress(int percent) = 0;  // 0..100
  virtual void detail(const std::string& line) = 0;  // what happened, for the log
  // true from the start of the erase to the end of programming: stopping
  // then leaves a box without a loader.
  virtual void critical(bool on) = 0;
};

struct UpdateLimits {
  uint32_t eraseMs = 480000;    // as long as the serial start-up waits for an erase
  uint32_t programMs = 180000;  // a few minutes
  int blockAttempts = 10;
  uint32_t blockRetryPauseMs = 2000;
  uint32_t programPollPauseMs = 100;
  int missedPolls = 3;  // poll answers missing one after the other
};

// The percentage of done over total: nullopt for a total of 0, at most 100.
std::optional<int> progressPercent(uint32_t done, uint32_t total);

// Runs steps 1 to 6; true when the box reported the image programmed.
// Reports kStepSucceeded or kStepFailed last.
bool runUpdate(ProgrammerLink& link, const BootImage& image, const UpdateFiles& files,
               UpdateObserver& observer, const UpdateLimits& limits = {});

// Why an update must not start on this box, or nullopt when it may: the
// loader must run (code 0x00FE); a protected box (or one whose protection is
// unknown) needs a non-zero C3.
std::optional<std::string> refusal(const std::optional<LoaderIdentity>& id, Protection protection, uint32_t c3);

// The box's version text: "%lu.%02lu" while its loader runs (" PROTECTED"
// appended for a protected box without C3), else "not available".
std::string boxVersionText(const std::optional<LoaderIdentity>& id, Protection protection, uint32_t c3);

}  // namespace blupdate
