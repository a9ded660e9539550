// A serial line in memory for the bootstrap loader (linkserial::LoaderLine):
// the box's answers are queued up front, one entry per read that finds
// something; nothing ever waits. Shared by the loader's tests and its fuzz
// target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "LoaderLine.h"
#include "support/TempDir.h"

namespace testenv {

class MemoryLine final : public linkserial::LoaderLine {
 public:
  // One read hands out up to its n bytes of the front answer (the rest
  // stays for the next read); an empty answer is a read that times out.
  void answer(std::vector<uint8_t> bytes) { answers_.push_back(std::move(bytes)); }
  // Once the answers are used up, every read gets n copies of b: a box that
  // never stops talking. Without it such reads time out with nothing.
  void endlessly(uint8_t b) { endless_ = b; }

  bool write(const uint8_t* data, size_t n) override {
    if (n > 0) written_.insert(written_.end(), data, data + n);
    return true;
  }
  size_t read(uint8_t* out, size_t n) override {
    ++reads_;
    if (answers_.empty()) {
      if (!endless_) return 0;
      std::fill_n(out, n, *endless_);
      return n;
    }
    auto& front = answers_.front();
    const size_t got = std::min(n, front.size());
    if (got > 0) std::memcpy(out, front.data(), got);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(got));
    if (front.empty() || got == 0) answers_.pop_front();
    return got;
  }
  bool setTimeouts(const plat::serial::Timeouts&) override { return true; }
  bool setDtr(bool) override { return true; }
  bool setRts(bool) override { return true; }
  bool purge(uint32_t) override { return true; }
  void pause(uint32_t ms) override { pausedMs_ += ms; }

  const std::vector<uint8_t>& written() const { return written_; }
  size_t reads() const { return reads_; }
  size_t answersLeft() const { return answers_.size(); }

 private:
  std::deque<std::vector<uint8_t>> answers_;
  std::optional<uint8_t> endless_;
  std::vector<uint8_t> written_;
  size_t reads_ = 0;
  uint64_t pausedMs_ = 0;
};

// Three small loader images in a temporary folder: a first stage of 36
// bytes (the loader checks in after 32), a second stage of 4 bytes, and a
// firmware of two blocks (two separate addresses).
struct LoaderImages {
  TempDir dir;
  std::string first = dir.file("boot1.hex");
  std::string second = dir.file("boot2.hex");
  std::string firmware = dir.file("firmware.hex");
  LoaderImages() {
    std::ofstream(first) << ":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\n"
                            ":0400200001020304D2\n:00000001FF\n";
    std::ofstream(second) << ":04010000E5A0010273\n:00000001FF\n";
    std::ofstream(firmware) << ":030000001020309D\n:0202000040506C\n:00000001FF\n";
  }
};

}  // namespace testenv
