// Exclusive locks that say "this thing is in use" across threads and
// processes: an flock on a small file. The lock belongs to the open file,
// so a second lock of the same file fails even in the same process, and the
// system releases it when the holder's process ends, however it ends.
#pragma once

#include <optional>
#include <string>

namespace plat {

class FileLock {
 public:
  // Creates the folders and the file as needed and takes the lock without
  // waiting. Returns nullopt when another holder has it (*busy = true) or
  // the file cannot be opened or locked (*busy = false, *error says why).
  static std::optional<FileLock> tryExclusive(const std::string& path, bool* busy,
                                              std::string* error);
  ~FileLock();  // releases the lock (the file stays)
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The folder for the locks of devices described by the registry: beside the
// hives when QUARVO_REGISTRY_DIR names their folder (so separate registries,
// as of concurrent test runs, never share a lock), otherwise a per-user
// runtime folder ($XDG_RUNTIME_DIR/quarvo, or /tmp/quarvo-<uid>).
std::string deviceLockFolder();

}  // namespace plat
