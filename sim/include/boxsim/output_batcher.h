// Gathers what a box sends to the PC into few large writes. A real box fills
// its USB packets and TCP segments while the PC is busy; a simulator that
// wrote every frame of a burst on its own would itself be the limit of a
// throughput measurement of the software it serves.
//
// A push that follows a quiet spell (kBurstGap), with nothing waiting, is
// written at once on the pushing thread, so an answer to a command costs no
// hand-over. Pushes that follow one another closely are appended to a buffer
// that the sender thread writes in blocks of at most maxBlock bytes, in
// order. Bytes are never reordered or split other than at maxBlock.
//
// Thread-safe. push() waits only while a direct write of its own runs or the
// buffer holds kMaxPending bytes (the peer is slower than the box: the box is
// held back, as a full socket would hold it back). flush() waits until
// everything pushed so far is written or a write failed. The write function
// runs on one thread at a time; once it fails, everything later is dropped
// (the peer is gone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace boxsim {

class OutputBatcher {
 public:
  using Write = std::function<bool(std::span<const uint8_t>)>;
  static constexpr std::chrono::microseconds kBurstGap{200};
  static constexpr size_t kMaxPending = 1024 * 1024;

  OutputBatcher(Write write, size_t maxBlock);
  ~OutputBatcher();  // stops the sender thread; bytes not yet written are dropped
  OutputBatcher(const OutputBatcher&) = delete;
  OutputBatcher& operator=(const OutputBatcher&) = delete;

  void push(std::span<const uint8_t> bytes);
  void flush();
  uint64_t writes() const;  // calls of the write function so far

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void finishWrite(bool ok);  // mu_ held

  const Write write_;
  const size_t maxBlock_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // the sender: bytes to write, or stop
  std::condition_variable settled_;  // a write ended: flush() and a held-back push()
  std::vector<uint8_t> pending_;
  bool writing_ = false;  // a write runs (sender or direct)
  bool failed_ = false;
  bool stopping_ = false;
  Clock::time_point lastPush_{};
  uint64_t writes_ = 0;
  std::thread sender_;  // last: starts when everything above exists
};

}  // namespace boxsim
