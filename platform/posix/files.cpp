/*
 * Reads, replaces, copies and removes files and creates folders, returning failures as text.
 * Replacing and copying both fill a temporary file in the target's folder, sync it and rename it
 * over the target, so a reader finds the old content or the new, not a mixture. Reading and
 * copying check the type on the open descriptor, so the file that was checked is the file that is
 * read.
 */
#include "platform/files.h"
#include "posix/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace plat::files {
namespace {

void setError(std::string* error, const std::string& path, const char* what, int err) {
  if (error) *error = path + ": " + what + ": " + strerror(err);
}

using posix::Fd;

// "a/b/c" gives "a/b", "/name" gives "/", and a name without a slash lies in ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops because write may take only a part. On false errno still holds the reason, which
// replaceThrough puts into its message.
bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Together with the process id this keeps the temporary names of threads in one process apart.
std::atomic<uint32_t> g_tempCounter{0};

}  // namespace

std::string homeDir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  // Holds the strings pw points to, so it has to live until pw_dir is copied into the returned
  // string.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) return result->pw_dir;
  return "/";
}

bool makeFolders(const std::string& folder, uint32_t mode, std::string* error) {
  if (folder.empty()) {
    if (error) *error = "empty folder name";
    return false;
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    setError(error, folder, "cannot create folder", ENOTDIR);
    return false;
  }
  const std::string parent = folderOf(folder);
  // Parents come first; the recursion ends at a folder that exists or at ".". For a new "a/b" it
  // makes "a", whose parent is ".", and then "a/b".
  if (parent != folder && parent != "." && !makeFolders(parent, mode, error)) return false;
  // EEXIST is no failure, because another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    setError(error, folder, "cannot create folder", errno);
    return false;
  }
  return true;
}

namespace {

// Writes a fresh temporary file beside `path` through `fill(fd)` (which
// returns false with errno set and may name the failing path in
// *failedPath), syncs it and renames it over `path`.
template <class Fill>
bool replaceThrough(const std::string& path, mode_t fileMode, std::string* error, Fill fill) {
  // A fresh name, created exclusively and never through a link, so nothing
  // planted beside the file can redirect the write.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    setError(error, tmp, "cannot create", errno);
    return false;
  }
  Fd file(fd);
  std::string failedPath;
  // fchmod sets the exact mode, since open applies the umask: 0666 under umask 022 would come out
  // as 0644. fsync runs before the rename, so that after a crash the final name does not stand for
  // data that never reached the disk.
  if (::fchmod(file.get(), fileMode) != 0 || !fill(file.get(), &failedPath) || ::fsync(file.get()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    setError(error, failedPath.empty() ? path : failedPath, "cannot write", err);
    return false;
  }
  // Closed by hand because close can still report a write error; release() keeps the destructor
  // from closing the same number again.
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    setError(error, path, "cannot write", err);
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    setError(error, path, "cannot replace", err);
    return false;
  }
  Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());  // makes the rename itself durable
  return true;
}

}  // namespace

bool replaceFile(const std::string& path, std::string_view data, uint32_t mode, std::string* error) {
  mode_t fileMode = static_cast<mode_t>(mode);
  struct stat st;
  // An existing file keeps its permission bits; the mode argument counts only for a new one.
  if (::stat(path.c_str(), &st) == 0) fileMode = st.st_mode & 07777;
  return replaceThrough(path, fileMode, error, [&](int fd, std::string*) { return writeAll(fd, data); });
}

bool copyFile(const std::string& from, const std::string& to, uint32_t mode, std::string* error) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) {
    setError(error, from, "cannot open", errno);
    return false;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = from + ": not a regular file";
    return false;
  }
  return replaceThrough(to, static_cast<mode_t>(mode), error, [&](int out, std::string* failedPath) {
    char chunk[16384];
    off_t copied = 0;
    for (;;) {
      const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *failedPath = from;
        return false;
      }
      if (n == 0) break;
      if (!writeAll(out, std::string_view(chunk, static_cast<size_t>(n)))) return false;
      copied += n;
    }
    // The size was taken before reading, so a source that grew is refused as well. No call has
    // failed here, so errno is set by hand for replaceThrough to report.
    if (copied != st.st_size) {  // the source shrank while it was read
      *failedPath = from;
      errno = EIO;
      return false;
    }
    return true;
  });
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes, std::string* error,
                                    bool* missing) {
  if (missing) *missing = false;
  // O_NONBLOCK: a FIFO put in the file's place must not hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // ENOTDIR means a part of the path is not a folder, so the file cannot exist either.
    if (missing && (errno == ENOENT || errno == ENOTDIR)) *missing = true;
    setError(error, path, "cannot open", errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, path, "cannot read", errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = path + ": not a regular file";
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    if (error) *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, path, "cannot read", errno);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The fstat size only allows an early refusal; this test enforces the limit on what was really
    // read. A file of exactly maxBytes passes.
    if (data.size() > maxBytes) {  // grew while being read
      if (error) *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      return std::nullopt;
    }
  }
  return data;
}

bool removeFile(const std::string& path, std::string* error) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  setError(error, path, "cannot remove", errno);
  return false;
}

}  // namespace plat::files
