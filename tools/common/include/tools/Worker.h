// Worker: one job on its own thread, with a stop request the job polls and
// pauses that end early when a stop is requested. The tools' long work runs
// here so a dialog never freezes; the job reports progress through the
// callbacks of its own core (called on the worker thread), which the Qt layer
// forwards to the dialog thread with a queued call.
//
// start() returns false while a job still runs. The destructor requests a
// stop and joins: jobs must end within their own bounded waits.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/sync.h"

namespace tools {

// What a running job sees of its worker.
class WorkerControl {
 public:
  virtual ~WorkerControl() = default;
  virtual bool stopRequested() const = 0;
  // A fixed pause of ms (scaled by QUARVO_PAUSE_SCALE); returns false when a
  // stop was requested before or during it.
  virtual bool pause(uint32_t ms) = 0;
};

class Worker : public WorkerControl {
 public:
  using Job = std::function<int(WorkerControl&)>;
  // Called on the worker thread with the job's result after it returned.
  using Finished = std::function<void(int result)>;

  Worker();
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool start(Job job, Finished finished = {});
  void requestStop();
  bool running() const { return running_.load(); }
  // Waits for the job to end; its result (0 when none ever ran).
  int join();

  bool stopRequested() const override { return stop_.isSet(); }
  bool pause(uint32_t ms) override;

 private:
  mutable plat::Event stop_{plat::Reset::Manual};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> result_{0};
};

}  // namespace tools
