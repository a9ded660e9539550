/*
 * Runs one job at a time on a background thread, with a stop signal the job meets in pause().
 */
#include "tools/Worker.h"

#include "platform/time.h"

namespace tools {

Worker::Worker() = default;

Worker::~Worker() {
  requestStop();
  join();
}

bool Worker::start(Job job, Finished finished) {
  if (running_.load()) return false;
  if (thread_.joinable()) thread_.join();
  stop_.reset();
  running_.store(true);
  thread_ = std::thread([this, job = std::move(job), finished = std::move(finished)] {
    int result = job(*this);
    result_.store(result);
    // Cleared after the result is stored, so whoever sees the worker idle reads the final result.
    // The callback still runs on this thread.
    running_.store(false);
    if (finished) finished(result);
  });
  return true;
}

void Worker::requestStop() { stop_.set(); }

int Worker::join() {
  if (thread_.joinable()) thread_.join();
  return result_.load();
}

bool Worker::pause(uint32_t ms) {
  const double scaled = static_cast<double>(ms) * plat::pauseScale();
  return !stop_.wait(static_cast<uint32_t>(scaled + 0.5));
}

}  // namespace tools
