// Bounded queue of trace records with one writer thread that drains it to
// the output.
//
// push() never blocks on output: it copies the record under a short lock, or
// drops and counts it when the queue is full. The writer starts with the
// first push. When no thread can be started, push writes the line itself;
// after stop() lines still go to stderr but no longer to a file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "line_assembler.h"
#include "trace_record.h"

namespace tracesink {

class TraceQueue {
 public:
  // out stays open until stop(); closed then when ownsOut.
  TraceQueue(size_t capacity, std::FILE* out, bool ownsOut, bool timestamps);
  ~TraceQueue();
  TraceQueue(const TraceQueue&) = delete;
  TraceQueue& operator=(const TraceQueue&) = delete;

  // False when the line was dropped.
  bool push(const Record& record);
  // Waits up to timeoutMs until every line pushed so far is written;
  // false on time-out.
  bool flush(uint32_t timeoutMs);
  // Writes the rest (unfinished lines too) and ends the writer within
  // timeoutMs; false when the writer did not end (it is then left running
  // and this object must not be destroyed).
  bool stop(uint32_t timeoutMs);

 private:
  enum class Writer { NotStarted, Running, Done, Unavailable };

  void run();
  void write(const std::string& text);  // writer thread, or under mutex_ when no writer
  void startWriterLocked();
  void closeLocked();  // after the last write: close an owned output, free the slots

  std::mutex mutex_;
  std::condition_variable wake_;      // writer: records or stop
  std::condition_variable progress_;  // flush/stop: written_ advanced
  std::unique_ptr<Record[]> slots_;
  size_t capacity_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t pushed_ = 0;
  uint64_t written_ = 0;
  uint32_t dropped_ = 0;
  bool stopping_ = false;
  Writer writer_ = Writer::NotStarted;
  std::thread thread_;

  std::FILE* out_;
  bool ownsOut_;
  LineAssembler assembler_;  // writer thread only (or under mutex_ without one)
  std::string buffer_;
};

}  // namespace tracesink
