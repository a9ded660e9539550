/*
 * Writes a boot image to a box through a ProgrammerLink and decides beforehand whether that is
 * allowed. runUpdate() wraps one Run, whose steps go strictly in order: programmer, blocks into
 * RAM, erase, program. A step that fails reports its reason as a detail line and returns false,
 * which ends the run. runUpdate() then closes the critical phase and reports the final status.
 * refusal() is not called from here, so the caller must ask it first.
 */
#include "Updater.h"

#include <chrono>
#include <cstdio>

#include "Texts.h"
#include "platform/time.h"

namespace blupdate {

namespace {

using Clock = std::chrono::steady_clock;

// Least significant byte first: 10 27 00 00 gives 0x2710, or 10000. The caller must make sure that
// four bytes exist from at on. Widening before the shift keeps the top byte out of a signed int's
// sign bit.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) | (uint32_t{d[at + 3]} << 24);
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", v);
  return buf;
}

// Holds references only, so link, observer and limits must outlive it; runUpdate() uses it as a
// temporary within one call.
class Run {
 public:
  Run(ProgrammerLink& link, UpdateObserver& observer, const UpdateLimits& limits)
      : link_(link), obs_(observer), limits_(limits) {}

  // Returns false so that a caller can log and leave in one statement.
  bool fail(const std::string& why) {
    obs_.detail(why);
    return false;
  }

  // A sub-command that must be answered (any status).
  bool answered(uint8_t sub, const char* name) {
    if (!link_.command(sub, {})) return fail(std::string("no answer to ") + name);
    return true;
  }

  bool sendBlock(const linkusb::ImageBlock& b) {
    // The address goes first in three bytes, highest first: 0x012345 is sent as 01 23 45. Bits
    // above the 24th are dropped.
    std::vector<uint8_t> data = {static_cast<uint8_t>(b.address >> 16), static_cast<uint8_t>(b.address >> 8),
                                 static_cast<uint8_t>(b.address)};
    data.insert(data.end(), b.bytes.begin(), b.bytes.end());
    for (int attempt = 1; attempt <= limits_.blockAttempts; ++attempt) {
      auto a = link_.command(0x02, data);
      if (a && a->status == 1) return true;
      // A refusal and a missing answer are both retried, but the log tells them apart.
      obs_.detail("block at " + hex(b.address) + (a ? " refused" : " not answered") + " (attempt " +
                  std::to_string(attempt) + ")");
      // No pause follows the last attempt: with the default limits a failing block costs nine
      // pauses, 18 s, plus the time spent waiting for answers.
      if (attempt < limits_.blockAttempts) plat::pause(limits_.blockRetryPauseMs);
    }
    return fail("block at " + hex(b.address) + " not taken");
  }

  // Polls until done; busy answers go on until the time limit.
  bool pollUntilDone(const char* what, uint32_t limitMs, uint32_t pauseMs, bool withProgress) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int missed = 0;
    for (;;) {
      auto a = link_.command(0x05, {});
      if (!a) {
        // Counts misses in a row; an answer sets the count back to 0, so with the default of 3 two
        // lost polls are survived.
        if (++missed >= limits_.missedPolls) return fail(std::string(what) + ": the box stopped answering");
      } else {
        missed = 0;
        // Progress needs eight bytes, done and then total; a shorter answer still counts for its
        // status.
        if (withProgress && a->data.size() >= 8) {
          if (auto p = progressPercent(le32(a->data, 0), le32(a->data, 4))) obs_.progress(*p);
        }
        if (a->status == 0) return true;
        if (a->status != 1) return fail(std::string(what) + ": the box reported status " + std::to_string(a->status));
      }
      // Checked after the poll, so a final "done" is accepted even if it arrives late.
      if (Clock::now() >= deadline)
        return fail(std::string(what) + ": not done within " + std::to_string(limitMs / 1000) + " s");
      if (pauseMs) plat::pause(pauseMs);
    }
  }

  bool run(const BootImage& image, const UpdateFiles& files) {
    obs_.step(kStepInitializing);
    std::string error;
    if (!link_.startProgrammer(files, &error)) return fail(error);
    obs_.detail("flash programmer started");
    if (!answered(0x06, "0x06") || !answered(0x01, "0x01")) return false;
    obs_.step(kStepDownload);
    for (const auto& b : image.blocks)
      if (!sendBlock(b)) return false;
    obs_.detail(std::to_string(image.blocks.size()) + " blocks, " + std::to_string(image.bytes) + " bytes taken");

    obs_.step(kStepErase);
    // Announced before the erase command goes out, so the observer knows before flash can change.
    // runUpdate() withdraws it on failure as well.
    obs_.critical(true);
    const uint8_t one = 0x01;
    auto erase = link_.command(0x03, {&one, 1});
    if (!erase || erase->status != 1) return fail(erase ? "erase refused" : "no answer to the erase");
    if (!pollUntilDone("erase", limits_.eraseMs, 0, false)) return false;

    obs_.step(kStepProgram);
    obs_.progress(0);
    auto program = link_.command(0x04, {});
    if (!program || program->status != 1) return fail(program ? "programming refused" : "no answer to the program command");
    if (!pollUntilDone("programming", limits_.programMs, limits_.programPollPauseMs, true)) return false;
    // The last poll may have carried less than 100 or no counts at all, so completion is reported
    // explicitly.
    obs_.progress(100);
    return true;
  }

 private:
  ProgrammerLink& link_;
  UpdateObserver& obs_;
  const UpdateLimits& limits_;
};

}  // namespace

std::optional<int> progressPercent(uint32_t done, uint32_t total) {
  if (total == 0) return std::nullopt;
  // The product needs 64 bits: 50,000,000 * 100 is already beyond 32. The division rounds down, so
  // 3 of 8 gives 37.
  const uint64_t p = uint64_t{done} * 100 / total;
  return static_cast<int>(p > 100 ? 100 : p);
}

bool runUpdate(ProgrammerLink& link, const BootImage& image, const UpdateFiles& files, UpdateObserver& observer,
               const UpdateLimits& limits) {
  bool ok = false;
  try {
    ok = Run(link, observer, limits).run(image, files);
  } catch (const std::exception& e) {
    // An exception derived from std::exception becomes a failed update, so the observer still gets
    // its closing calls.
    observer.detail(e.what());
  }
  observer.critical(false);
  observer.step(ok ? kStepSucceeded : kStepFailed);
  return ok;
}

// The tests run from the most basic to the most specific, because the later ones read the identity
// that the first has checked.
std::optional<std::string> refusal(const std::optional<LoaderIdentity>& id, Protection protection, uint32_t c3) {
  if (!id) return "the box's loader did not answer";
  if (!id->loaderRuns()) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "the box does not run its loader (code 0x%04X, not 0x00FE)", id->firmwareCode);
    return std::string(buf);
  }
  if (protection == Protection::Yes && c3 == 0) return "the box is a Tessel+ KV C3 whose bootloader is protected (C3 is 0)";
  if (protection == Protection::Unknown && c3 == 0)
    return "over RS-232 the box may be a Tessel+ KV C3 whose bootloader is protected (C3 is 0)";
  return std::nullopt;
}

std::string boxVersionText(const std::optional<LoaderIdentity>& id, Protection protection, uint32_t c3) {
  if (!id || !id->loaderRuns()) return text::kNotAvailable;
  std::string t = versionText(id->major, id->minor);
  // Unknown protection is marked too, in line with refusal(), which turns down the same boxes
  // while C3 is 0.
  if (protection != Protection::No && c3 == 0) t += text::kProtected;
  return t;
}

}  // namespace blupdate
