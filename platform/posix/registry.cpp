// The registry API on text hive files (see platform/registry.h).
//
// Locking uses flock on "<hive>.lock", a companion file that is never
// replaced: the hive itself is replaced by rename, so a lock on its inode
// would not exclude a writer that opened the new file. Readers take a
// shared lock when they can open the lock file; a reader that cannot (a
// read-only /etc/quarvo and no lock file yet) reads without it, which is
// safe because writers only ever rename complete files into place.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/regfile.h"
#include "platform/registry.h"
#include "posix/fd.h"

namespace plat::reg {

namespace {

std::string homeDir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) return result->pw_dir;
  return "/";
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void ioError(const std::string& file, const std::string& what, int err) {
  throw RegistryError(file, 0, what + ": " + strerror(err));
}

using posix::Fd;

void makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  makeDirs(dirOf(dir));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ioError(dir, "cannot create folder", errno);
}

// Holds flock on the hive's lock file for the lifetime of the object.
class HiveLock {
 public:
  HiveLock(const std::string& hive, bool exclusive) {
    const std::string path = hive + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && !exclusive) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (exclusive) ioError(path, "cannot open lock file", errno);
      return;  // reader without a lock file, see the file comment
    }
    fd_ = fd;
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        int err = errno;
        close(fd_);
        ioError(path, "cannot lock", err);
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ioError(path, "cannot open", errno);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ioError(path, "cannot read", errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- parsed hives, kept while their file stays the same --------------------

std::atomic<uint64_t> g_parses{0};

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Stamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times advance in clock ticks, so a file changed twice within one tick
// (to the same size, on a reused inode) would keep its stamp. A copy is only
// trusted once the file had been unchanged for longer than that when it was
// read; a file changed just before is parsed again at every read.
constexpr int64_t kSettledNs = 50'000'000;

bool settled(const Stamp& s) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - s.mtime.tv_sec) * 1'000'000'000 +
                      (now.tv_nsec - s.mtime.tv_nsec);
  const int64_t changeAge = (static_cast<int64_t>(now.tv_sec) - s.ctime.tv_sec) * 1'000'000'000 +
                            (now.tv_nsec - s.ctime.tv_nsec);
  return age > kSettledNs && changeAge > kSettledNs;
}

struct Parsed {
  Stamp stamp;
  std::shared_ptr<const Hive> hive;
};
std::mutex g_parsedLock;
std::map<std::string, Parsed> g_parsed;  // by file path

std::shared_ptr<const Hive> cachedHive(const std::string& path, const Stamp& stamp) {
  std::lock_guard<std::mutex> guard(g_parsedLock);
  auto it = g_parsed.find(path);
  return it != g_parsed.end() && it->second.stamp == stamp ? it->second.hive : nullptr;
}

void rememberHive(const std::string& path, const Stamp& stamp, std::shared_ptr<const Hive> hive) {
  std::lock_guard<std::mutex> guard(g_parsedLock);
  if (settled(stamp)) {
    g_parsed[path] = {stamp, std::move(hive)};
  } else {
    g_parsed.erase(path);
  }
}

// The file's bytes and stamp (taken from the open file, so they belong
// together); nullopt when it does not exist.
std::optional<std::string> readFileStamped(const std::string& path, Stamp* stamp) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ioError(path, "cannot open", errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) ioError(path, "cannot read", errno);
  *stamp = stampOf(st);
  if (static_cast<uint64_t>(st.st_size) > kMaxHiveBytes)
    throw RegistryError(path, 0, "hive larger than " + std::to_string(kMaxHiveBytes >> 20) + " MiB");
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ioError(path, "cannot read", errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxHiveBytes)  // grew while being read
      throw RegistryError(path, 0, "hive larger than " + std::to_string(kMaxHiveBytes >> 20) + " MiB");
  }
  return data;
}

std::shared_ptr<const Hive> parseFile(Root root, const std::string& path) {
  Stamp stamp;
  auto bytes = readFileStamped(path, &stamp);
  if (!bytes) return std::make_shared<const Hive>(root);
  ++g_parses;
  auto hive = std::make_shared<const Hive>(Hive::parse(*bytes, path, root));
  rememberHive(path, stamp, hive);
  return hive;
}

Hive loadHive(Root root, const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return Hive(root);
  ++g_parses;
  return Hive::parse(*bytes, path, root);
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ioError(path, "cannot write", errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Writes the new hive next to the old one and renames it into place.
void replaceFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  mode_t mode = 0644;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  {
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) ioError(tmp, "cannot create", errno);
    try {
      writeAll(fd.get(), data, tmp);
      if (fsync(fd.get()) != 0) ioError(tmp, "cannot sync", errno);
    } catch (...) {
      unlink(tmp.c_str());
      throw;
    }
    if (close(fd.release()) != 0) {
      int err = errno;
      unlink(tmp.c_str());
      ioError(tmp, "cannot write", err);
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    ioError(path, "cannot replace", err);
  }
  // Make the rename itself durable.
  Fd dir(open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
}

template <typename F>
auto readHive(Root root, F&& query) {
  const std::string path = hivePath(root);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ioError(path, "cannot open", errno);
    return query(Hive(root));  // no file (or no folder): an empty hive
  }
  if (auto hive = cachedHive(path, stampOf(st))) return query(*hive);
  std::shared_ptr<const Hive> hive;
  {
    HiveLock lock(path, false);
    hive = parseFile(root, path);
  }
  return query(*hive);
}

// Applies `change` (returns whether it changed anything) under the exclusive
// lock and saves the hive when it did. Returns the change's result.
bool changeHive(Root root, const std::function<bool(Hive&)>& change) {
  const std::string path = hivePath(root);
  makeDirs(dirOf(path));
  HiveLock lock(path, true);
  Hive hive = loadHive(root, path);
  if (!change(hive)) return false;
  replaceFile(path, hive.serialize());
  return true;
}

std::string childPath(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return parent + '\\' + std::string(name);
}

}  // namespace

uint64_t hiveParses() { return g_parses; }

namespace {
std::mutex g_folderLock;
std::string g_folder;
}  // namespace

void setHiveFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_folder = std::move(folder);
}

std::string hivePath(Root root) {
  const char* file = root == Root::LocalMachine ? "machine.reg" : "user.reg";
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_folder.empty()) return g_folder + '/' + file;
  }
  if (const char* dir = getenv("QUARVO_REGISTRY_DIR"); dir && *dir) return std::string(dir) + '/' + file;
  if (root == Root::LocalMachine) return std::string("/etc/quarvo/") + file;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && *xdg) ? std::string(xdg) : homeDir() + "/.config";
  return base + "/quarvo/" + file;
}

std::optional<Key> Key::open(Root root, std::string_view path) {
  if (!readHive(root, [&](const Hive& h) { return h.keyExists(path); })) return std::nullopt;
  return Key(root, std::string(path));
}

Key Key::create(Root root, std::string_view path) {
  changeHive(root, [&](Hive& h) { return h.createKey(path); });
  return Key(root, std::string(path));
}

bool Key::removeTree(Root root, std::string_view path) {
  return changeHive(root, [&](Hive& h) { return h.removeTree(path); });
}

std::optional<Key> Key::openSub(std::string_view name) const { return open(root_, childPath(path_, name)); }

Key Key::createSub(std::string_view name) const { return create(root_, childPath(path_, name)); }

std::vector<std::string> Key::subKeyNames() const {
  return readHive(root_, [&](const Hive& h) { return h.subKeyNames(path_); });
}

std::vector<std::string> Key::valueNames() const {
  return readHive(root_, [&](const Hive& h) { return h.valueNames(path_); });
}

std::optional<Value> Key::value(std::string_view name) const {
  return readHive(root_, [&](const Hive& h) -> std::optional<Value> {
    const Value* v = h.findValue(path_, name);
    if (!v) return std::nullopt;
    return *v;
  });
}

std::optional<std::string> Key::getString(std::string_view name) const {
  auto v = value(name);
  return v ? v->asString() : std::nullopt;
}

std::optional<uint32_t> Key::getDword(std::string_view name) const {
  auto v = value(name);
  return v ? v->asDword() : std::nullopt;
}

void Key::setValue(std::string_view name, const Value& v) const {
  changeHive(root_, [&](Hive& h) { return h.setValue(path_, name, v); });
}

void Key::setString(std::string_view name, std::string_view text) const { setValue(name, Value::string(text)); }

void Key::setDword(std::string_view name, uint32_t v) const { setValue(name, Value::dword(v)); }

void Key::setBinary(std::string_view name, std::vector<uint8_t> bytes) const {
  setValue(name, Value::binary(std::move(bytes)));
}

bool Key::removeValue(std::string_view name) const {
  return changeHive(root_, [&](Hive& h) { return h.removeValue(path_, name); });
}

}  // namespace plat::reg
