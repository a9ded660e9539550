// The part of a box's flash that holds its loader ("bootloader"), and the
// flash programmer that the PC starts from RAM to replace it.
//
// BootFlash: what the box starts at power-up. Valid: the loader with its
// version (major, minor) runs. An erase empties it; only a complete program
// run makes it valid again, so a box whose update stopped between the two
// starts nothing (it is bricked).
//
// FlashProgrammer: answers the command frames of the 0xFE loader
// sub-commands (01 00 LL LL FE sub data... 02) with frames of the same form
// carrying a status byte (01 00 LL LL FE status data... 02):
//
//   06, 01      identification steps: status 1
//   02 a2 a1 a0 data...   collects a block at the 24-bit address: status 1
//   03 01       starts the erase: status 1; polls answer busy (1) for
//               erasePolls polls, then done (0)
//   04          starts programming the collected image: status 1; each poll
//               answers busy with done and total byte counts (32-bit little
//               endian) after the status, then done (0) when all is written
//   05          poll: status 0 done / 1 busy (and the progress while
//               programming)
//   other       status 0
//
// A 04 without an erase before it, or without collected bytes, is refused
// (status 0) and changes nothing.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace boxsim {

// The text that marks an image as the flash programmer (the simulator has
// no processor: a RAM image carrying it is taken as the programmer).
inline constexpr std::string_view kFlashProgrammerMark = "QV-FLASH-PROGRAMMER";

class BootFlash {
 public:
  enum class State { Valid, Erased, Programming };

  BootFlash(uint8_t major, uint8_t minor);

  State state() const;
  bool bootable() const { return state() == State::Valid; }
  uint8_t major() const;
  uint8_t minor() const;
  uint32_t erases() const;
  uint32_t programs() const;  // completed program runs

  void erase();
  void beginProgram();
  // Programming ended: the image is the new loader with the version after
  // "Version " inside it ("major.minor"; 0.0 without one).
  void programmed(std::span<const uint8_t> image);

 private:
  mutable std::mutex mu_;
  State state_ = State::Valid;
  uint8_t major_, minor_;
  uint32_t erases_ = 0, programs_ = 0;
};

struct FlashProgrammerFaults {
  // 0x02 blocks from the blockFaultFrom-th on (counting from 1), blockFaultCount
  // of them (0: every one), get no answer, are refused (status 0) or are
  // answered with a frame cut short.
  enum class Block { None, Silent, Reject, Malformed };
  Block blockFault = Block::None;
  uint32_t blockFaultFrom = 1;
  uint32_t blockFaultCount = 0;
  bool eraseNeverEnds = false;  // polls after 03 answer busy for ever
  bool eraseFails = false;      // polls after 03 answer status 2
  bool programNeverEnds = false;
  bool progressTotalZero = false;   // total 0 in every progress answer
  bool progressOverTotal = false;   // done twice the total
  uint32_t unplugAtProgramPoll = 0;  // the n-th poll while programming unplugs the box
};

class FlashProgrammer {
 public:
  // onUnplug: called (on the caller's thread) when a fault pulls the plug.
  FlashProgrammer(BootFlash& flash, std::function<void()> onUnplug = {});

  // The answer frame for one command frame; nullopt when none is sent.
  std::optional<std::vector<uint8_t>> command(std::span<const uint8_t> frame);

  void setFaults(const FlashProgrammerFaults& f);
  // Tuning of the simulated durations (in polls).
  void setPolls(uint32_t erasePolls, uint32_t programPolls);

  uint32_t blocks() const;  // 0x02 blocks taken
  std::vector<uint8_t> collected() const;

 private:
  enum class Job { None, Erase, Program };
  static std::vector<uint8_t> answer(uint8_t status, std::span<const uint8_t> data = {});
  std::optional<std::vector<uint8_t>> poll();

  BootFlash& flash_;
  std::function<void()> onUnplug_;
  mutable std::mutex mu_;
  FlashProgrammerFaults faults_;
  uint32_t erasePolls_ = 3, programPolls_ = 5;
  std::vector<uint8_t> image_;  // collected blocks, by address
  bool collectedAny_ = false;
  bool erased_ = false;
  uint32_t blocks_ = 0;
  Job job_ = Job::None;
  uint32_t pollsLeft_ = 0;
  uint32_t programPollCount_ = 0;
};

}  // namespace boxsim
