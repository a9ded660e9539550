/*
 * Plays the flash side of a loader update: FlashProgrammer decodes command frames, collects blocks
 * in RAM and moves BootFlash from Valid through Erased and Programming back to Valid. Simulated
 * time passes only with the poll command, which counts down the running job, so the new loader
 * becomes valid at the poll that ends programming. FlashProgrammer holds its lock while calling
 * into BootFlash, which takes its own; BootFlash calls nothing back.
 */
#include "flashprog/boot_flash.h"

#include <algorithm>
#include <cstdio>

#include "usbbox/usb_box.h"

namespace boxsim {

namespace {

constexpr size_t kMaxImage = 0x1000000;  // 24-bit addresses

void putLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

BootFlash::BootFlash(uint8_t major, uint8_t minor) : major_(major), minor_(minor) {}

BootFlash::State BootFlash::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}
uint8_t BootFlash::major() const {
  std::lock_guard<std::mutex> lock(mu_);
  return major_;
}
uint8_t BootFlash::minor() const {
  std::lock_guard<std::mutex> lock(mu_);
  return minor_;
}
uint32_t BootFlash::erases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return erases_;
}
uint32_t BootFlash::programs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return programs_;
}

// The version numbers stay as they were, so major() and minor() report the old loader until
// programmed() runs.
void BootFlash::erase() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Erased;
  ++erases_;
}

void BootFlash::beginProgram() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Programming;
}

void BootFlash::programmed(std::span<const uint8_t> image) {
  unsigned major = 0, minor = 0;
  // sscanf leaves a number it cannot read at its initial 0, so a text of "3" gives 3.0.
  std::sscanf(imageVersion(image).c_str(), "%u.%u", &major, &minor);
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Valid;
  major_ = static_cast<uint8_t>(major);
  minor_ = static_cast<uint8_t>(minor);
  ++programs_;
}

FlashProgrammer::FlashProgrammer(BootFlash& flash, std::function<void()> onUnplug)
    : flash_(flash), onUnplug_(std::move(onUnplug)) {}

void FlashProgrammer::setFaults(const FlashProgrammerFaults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
}

void FlashProgrammer::setPolls(uint32_t erasePolls, uint32_t programPolls) {
  std::lock_guard<std::mutex> lock(mu_);
  erasePolls_ = erasePolls;
  // At least 1, because poll() divides by it.
  programPolls_ = std::max<uint32_t>(programPolls, 1);
}

uint32_t FlashProgrammer::blocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_;
}

std::vector<uint8_t> FlashProgrammer::collected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return image_;
}

std::vector<uint8_t> FlashProgrammer::answer(uint8_t status, std::span<const uint8_t> data) {
  const size_t n = data.size() + 1;
  // The length counts the status and the data but not 0xFE or the closing 0x02: 8 progress bytes
  // give 09 00.
  std::vector<uint8_t> f = {0x01, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xFE, status};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0x02);
  return f;
}

std::optional<std::vector<uint8_t>> FlashProgrammer::command(std::span<const uint8_t> frame) {
  if (frame.size() < 7 || frame[0] != 0x01 || frame[4] != 0xFE || frame.back() != 0x02) return std::nullopt;
  const size_t n = frame[2] | (frame[3] << 8);
  // Four header bytes, 0xFE and the closing 0x02 make the 6: an erase command 01 00 02 00 FE 03 01
  // 02 has n = 2 and 8 bytes.
  if (n == 0 || frame.size() != n + 6) return std::nullopt;
  const uint8_t sub = frame[5];
  const auto data = frame.subspan(6, n - 1);
  std::unique_lock<std::mutex> lock(mu_);
  switch (sub) {
    case 0x06:
    case 0x01:
      return answer(1);
    case 0x02: {
      // Counted before the block is checked, so refused and unanswered blocks also move the fault
      // window on. From 3 with count 2 hits blocks 3 and 4.
      ++blocks_;
      using Block = FlashProgrammerFaults::Block;
      const bool hit = faults_.blockFault != Block::None && blocks_ >= faults_.blockFaultFrom &&
                       (faults_.blockFaultCount == 0 || blocks_ < faults_.blockFaultFrom + faults_.blockFaultCount);
      if (hit && faults_.blockFault == Block::Silent) return std::nullopt;
      if (hit && faults_.blockFault == Block::Reject) return answer(0);
      if (hit && faults_.blockFault == Block::Malformed) return std::vector<uint8_t>{0x01, 0x00, 0x05, 0x00, 0xFE, 0x01, 0x02};
      if (data.size() < 4) return answer(0);
      const uint32_t address = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
      const auto bytes = data.subspan(3);
      if (address + bytes.size() > kMaxImage) return answer(0);
      // Grows to the end of the highest block and fills gaps with 0xFF; a later block overwrites
      // an earlier one at the same address.
      if (image_.size() < address + bytes.size()) image_.resize(address + bytes.size(), 0xFF);
      std::copy(bytes.begin(), bytes.end(), image_.begin() + address);
      collectedAny_ = true;
      return answer(1);
    }
    case 0x03:
      if (data.size() != 1 || data[0] != 0x01) return answer(0);
      // The flash is empty from here on; the polls only delay the answer, and the eraseFails fault
      // does not bring the loader back.
      flash_.erase();
      erased_ = true;
      job_ = Job::Erase;
      pollsLeft_ = erasePolls_;
      return answer(1);
    case 0x04:
      if (!erased_ || !collectedAny_) return answer(0);
      flash_.beginProgram();
      job_ = Job::Program;
      pollsLeft_ = programPolls_;
      programPollCount_ = 0;
      return answer(1);
    case 0x05:
      return poll();
    default:
      return answer(0);
  }
}

std::optional<std::vector<uint8_t>> FlashProgrammer::poll() {
  switch (job_) {
    case Job::None:
      return answer(0);
    case Job::Erase:
      if (faults_.eraseFails) return answer(2);
      if (faults_.eraseNeverEnds || pollsLeft_ > 0) {
        if (pollsLeft_ > 0) --pollsLeft_;
        return answer(1);
      }
      job_ = Job::None;
      return answer(0);
    case Job::Program: {
      ++programPollCount_;
      // The count is 1 at the first poll, so a setting of 0 turns this off. mu_ is held during
      // onUnplug_, which therefore must not call back into this object.
      if (programPollCount_ == faults_.unplugAtProgramPoll && onUnplug_) {
        job_ = Job::None;  // the flash stays half written
        onUnplug_();
        return std::nullopt;
      }
      if (faults_.programNeverEnds || pollsLeft_ > 0) {
        if (pollsLeft_ > 0) --pollsLeft_;
        const uint32_t total = static_cast<uint32_t>(image_.size());
        // pollsLeft_ has already dropped, so with 5 polls and 1000 bytes the first reports 200 and
        // the fifth 1000, still busy; the sixth ends the job. The product is 64-bit because a 16
        // MiB total times the polls can exceed 32 bits.
        uint32_t done = static_cast<uint32_t>(uint64_t{total} * (programPolls_ - pollsLeft_) / programPolls_);
        std::vector<uint8_t> progress;
        if (faults_.progressOverTotal) done = total * 2 + 1;
        putLe32(&progress, done);
        putLe32(&progress, faults_.progressTotalZero ? 0 : total);
        return answer(1, progress);
      }
      job_ = Job::None;
      flash_.programmed(image_);
      std::vector<uint8_t> progress;
      putLe32(&progress, static_cast<uint32_t>(image_.size()));
      putLe32(&progress, faults_.progressTotalZero ? 0 : static_cast<uint32_t>(image_.size()));
      return answer(0, progress);
    }
  }
  return answer(0);
}

}  // namespace boxsim
