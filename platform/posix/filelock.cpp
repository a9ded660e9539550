/*
 * Takes a lock file for one holder at a time through flock, without waiting. The lock lives as
 * long as the open descriptor in FileLock, so a move hands the descriptor over and destruction
 * gives the lock up; the file itself stays on disk. A separate function picks the folder for
 * device locks.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace plat {

namespace {

void makeFolders(const std::string& folder) {
  if (folder.empty()) return;
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a" first and then, with no
  // slash left, "/a/b" itself.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    ::mkdir(part.c_str(), 0700);  // exists already: fine; fails: open reports it
    if (at == std::string::npos) break;
  }
}

}  // namespace

std::optional<FileLock> FileLock::tryExclusive(const std::string& path, bool* busy,
                                               std::string* error) {
  *busy = false;
  const size_t cut = path.find_last_of('/');
  if (cut != std::string::npos) makeFolders(path.substr(0, cut));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno before the busy test and the message use it.
    const int err = errno;
    ::close(fd);
    *busy = err == EWOULDBLOCK;
    *error = path + ": " + std::strerror(err);
    return std::nullopt;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string deviceLockFolder() {
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (const char* dir = std::getenv("QUARVO_REGISTRY_DIR"); dir && *dir) {
    return std::string(dir) + "/locks";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/quarvo";
  }
  return "/tmp/quarvo-" + std::to_string(::getuid());
}

}  // namespace plat
