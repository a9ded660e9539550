#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace plat::fs {

namespace {

constexpr size_t kChunk = 16 * 1024;

bool fail(std::string* error, const std::string& path, const char* what, int err) {
  if (error) *error = path + ": " + what + ": " + strerror(err);
  return false;
}

std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Fills a temporary file beside `to` through `fill` and renames it into place.
template <class Fill>
bool replaceWith(const std::string& to, unsigned mode, std::string* error, Fill fill) {
  std::string tmpl = folderOf(to) + "/.quarvo-new-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, tmpl, "cannot create", errno);
  const std::string tmp(name.data());
  auto abandon = [&](const std::string& path, const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(error, path, what, err);
  };
  if (::fchmod(fd, mode) != 0) return abandon(tmp, "cannot set mode", errno);
  std::string failedPath;
  const char* failedWhat = nullptr;
  if (!fill(fd, &failedPath, &failedWhat)) return abandon(failedPath.empty() ? to : failedPath, failedWhat, errno);
  if (::fsync(fd) != 0) return abandon(tmp, "cannot sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, tmp, "cannot write", err);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, to, "cannot replace", err);
  }
  const int dir = ::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

bool copyReplace(const std::string& from, const std::string& to, unsigned mode, std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error, from, "cannot open", errno);
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(in);
    return fail(error, from, "not a regular file", err);
  }
  const bool ok = replaceWith(to, mode, error, [&](int out, std::string* path, const char** what) {
    std::vector<char> chunk(kChunk);
    off_t copied = 0;
    for (;;) {
      const ssize_t r = ::read(in, chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *path = from;
        *what = "cannot read";
        return false;
      }
      if (r == 0) break;
      if (!writeAll(out, chunk.data(), static_cast<size_t>(r))) {
        *what = "short write";
        return false;
      }
      copied += r;
    }
    // A source that shrank while it was read is not a complete copy.
    if (copied != st.st_size) {
      *path = from;
      *what = "changed while copied";
      errno = EIO;
      return false;
    }
    return true;
  });
  ::close(in);
  return ok;
}

bool writeReplace(const std::string& path, std::string_view content, unsigned mode,
                  std::string* error) {
  return replaceWith(path, mode, error, [&](int out, std::string*, const char** what) {
    if (writeAll(out, content.data(), content.size())) return true;
    *what = "short write";
    return false;
  });
}

}  // namespace plat::fs
