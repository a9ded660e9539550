// Process-wide state of the J2534 library: the last-error holder, the device
// list and the trace interpreter, created with the library and destroyed in
// reverse order when it is unloaded, plus the call-in-progress flag that only
// detects overlapping export calls for the trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/DbgData.h"
#include "device/DeviceList.h"
#include "platform/sync.h"

// The last-error text (at most 79 characters, handed out once) and the
// not-ready flag, which is set until the first device object is constructed.
class CError {
 public:
  static constexpr size_t kMaxText = 79;

  void set(const std::string& text);  // cut to kMaxText
  void clear();
  // Returns the text and empties it.
  std::string take();
  std::string peek() const;

  bool notReady() const { return notReady_.load(); }
  void clearNotReady() { notReady_.store(false); }

 private:
  mutable plat::CriticalSection lock_;
  std::string text_;
  std::atomic<bool> notReady_{true};
};

class CPassThruApp {
 public:
  // The one instance, created on first use and destroyed when the library is
  // unloaded (or the process ends).
  static CPassThruApp& instance();
  // Call after a data link layer library was loaded. Devices talk to their
  // link library until they are closed, so they must be closed (receive
  // threads stopped) before that library's own clean-up runs; an application
  // that exits with devices still open would otherwise have its receive
  // threads wait on descriptors the link library already closed. Registers
  // one exit handler per process; the link libraries clean up in their
  // library destructor (link/ExportSet.h), which runs after every exit
  // handler.
  static void closeDevicesBeforeLinkUnloads();

  CError& error() { return error_; }
  CDeviceList& devices() { return devices_; }
  CDbgData& dbg() { return dbg_; }
  std::atomic<uint32_t>& callInProgress() { return callInProgress_; }

 private:
  CPassThruApp();
  // Member order is the order of creation; destruction runs in reverse.
  CError error_;
  CDeviceList devices_;
  CDbgData dbg_;
  std::atomic<uint32_t> callInProgress_{0};
};

// Marks one export call: traces "MultiThreadCall" when another call is still
// inside, and clears the flag when it goes out of scope.
class CCallGuard {
 public:
  explicit CCallGuard(std::atomic<uint32_t>& flag);
  ~CCallGuard();
  CCallGuard(const CCallGuard&) = delete;
  CCallGuard& operator=(const CCallGuard&) = delete;
  // Clears the flag now and marks the call again later (PassThruConnect calls
  // PassThruIoctl through the public entry in between).
  void suspend();
  void resume();

 private:
  void enter();
  std::atomic<uint32_t>& flag_;
  bool active_ = false;
};
