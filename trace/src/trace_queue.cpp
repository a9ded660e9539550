/*
 * Moves records from the tracing threads to one writer thread through a ring of fixed slots.
 * push() copies under mutex_, and run() formats and writes a batch with the mutex released, then
 * frees its slots and signals flush() and stop(). While writer_ is Running only the writer thread
 * uses assembler_; otherwise the holder of mutex_ does.
 */
#include "trace_queue.h"

#include <chrono>
#include <system_error>

namespace tracesink {

TraceQueue::TraceQueue(size_t capacity, std::FILE* out, bool ownsOut, bool timestamps)
    : slots_(new Record[capacity]),
      capacity_(capacity),
      out_(out),
      ownsOut_(ownsOut),
      assembler_(timestamps) {}

TraceQueue::~TraceQueue() { stop(2000); }

// The caller holds mutex_, so the new thread waits at the lock in run() until writer_ is set.
// After Unavailable no second start is tried.
void TraceQueue::startWriterLocked() {
  try {
    thread_ = std::thread([this] { run(); });
    writer_ = Writer::Running;
  } catch (const std::system_error&) {
    writer_ = Writer::Unavailable;
  }
}

bool TraceQueue::push(const Record& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ == Writer::NotStarted && !stopping_) startWriterLocked();

  if (writer_ == Writer::Running) {
    if (stopping_ || count_ == capacity_) {
      ++dropped_;
      return false;
    }
    // The first free slot wraps round: with capacity 8192, head_ 8190 and count_ 5 it is slot 3.
    Record& slot = slots_[(head_ + count_) % capacity_];
    slot = record;
    slot.droppedBefore = dropped_;
    dropped_ = 0;
    ++count_;
    ++pushed_;
    // While the writer handles a batch, count_ stays above 0 and it rechecks before sleeping, so
    // only the first record needs a wake-up.
    if (count_ == 1) wake_.notify_one();
    return true;
  }

  // No writer (any more): write the line here. Rare: only after stop() or
  // when the system has no thread left.
  if (out_ == nullptr) return false;
  buffer_.clear();
  if (dropped_ != 0) {
    LineAssembler::addDropped(dropped_, buffer_);
    dropped_ = 0;
  }
  assembler_.add(record, buffer_);
  write(buffer_);
  return true;
}

void TraceQueue::write(const std::string& text) {
  if (text.empty() || out_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void TraceQueue::run() {
  std::string out;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return count_ > 0 || dropped_ != 0 || stopping_; });

    size_t first = head_;
    size_t n = count_;
    // Lines dropped while the queue was full are reported once it is empty,
    // unless a newer line carried the count first.
    uint32_t droppedAtEnd = 0;
    if (n == 0) {
      droppedAtEnd = dropped_;
      dropped_ = 0;
    }
    // A stop with records still queued takes another round first, so finish() runs after the last
    // of them.
    bool last = stopping_ && n == 0;
    lock.unlock();

    // Slots [first, first + n) stay ours until head_ moves past them.
    out.clear();
    for (size_t i = 0; i < n; ++i) assembler_.add(slots_[(first + i) % capacity_], out);
    if (droppedAtEnd != 0) LineAssembler::addDropped(droppedAtEnd, out);
    if (last) assembler_.finish(out);
    write(out);

    lock.lock();
    // Only now may push() reuse these slots. Records pushed meanwhile are counted too, so n is
    // subtracted instead of clearing count_.
    head_ = (head_ + n) % capacity_;
    count_ -= n;
    written_ += n;
    if (last) {
      closeLocked();
      progress_.notify_all();
      return;
    }
    progress_.notify_all();
  }
}

// An output not owned stays in out_, so push() can still write to it afterwards; an owned one
// becomes null and push() returns false.
void TraceQueue::closeLocked() {
  writer_ = Writer::Done;
  if (ownsOut_ && out_ != nullptr) std::fclose(out_);
  if (ownsOut_) out_ = nullptr;
  slots_.reset();
  capacity_ = 0;
}

bool TraceQueue::flush(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writer_ != Writer::Running) return true;
  uint64_t target = pushed_;
  return progress_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return writer_ != Writer::Running || (written_ >= target && dropped_ == 0);
  });
}

bool TraceQueue::stop(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writer_ == Writer::NotStarted || writer_ == Writer::Unavailable) {
    // Nothing runs; finish unfinished lines here.
    stopping_ = true;
    buffer_.clear();
    if (dropped_ != 0) LineAssembler::addDropped(dropped_, buffer_);
    dropped_ = 0;
    assembler_.finish(buffer_);
    write(buffer_);
    closeLocked();
    return true;
  }
  if (writer_ == Writer::Done) return true;
  stopping_ = true;
  wake_.notify_one();
  bool done = progress_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return writer_ == Writer::Done; });
  lock.unlock();
  // Destroying a std::thread that is still joinable ends the program, so it is joined or detached
  // here.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

}  // namespace tracesink
