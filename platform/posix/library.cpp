// Run-time loading with dlopen. Error numbers follow the Windows codes that
// callers trace with "%d": 126 module not found, 127 procedure not found,
// 193 not a loadable module, 6 invalid handle.
#include "platform/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace plat {

namespace {

constexpr int kModuleNotFound = 126;
constexpr int kProcNotFound = 127;
constexpr int kBadModule = 193;
constexpr int kInvalidHandle = 6;

// A function-local static is built on first use, so a call during another file's static
// initialisation works too.
std::mutex& searchMutex() {
  static std::mutex m;
  return m;
}
std::string& searchDir() {
  static std::string dir;
  return dir;
}

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// dlerror gives its text once and then clears it, so it is called once here and the text copied at
// once.
std::string lastDlError(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

}  // namespace

void setSearchDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(searchMutex());
  searchDir() = dir;
}

std::string searchDirectory() {
  std::lock_guard<std::mutex> lock(searchMutex());
  return searchDir();
}

Library Library::load(const std::string& path) {
  Library lib;
  if (path.empty()) {
    lib.error_ = "empty library name";
    lib.errorNumber_ = kModuleNotFound;
    return lib;
  }

  std::string target = path;
  // Only a bare name is looked up in the search directory: "/opt/x" and "a.so" give "/opt/x/a.so".
  // If that is no regular file, the bare name goes to dlopen and its own search.
  if (path.find('/') == std::string::npos) {
    std::string dir = searchDirectory();
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + path;
      if (isFile(candidate)) target = candidate;
    }
  }

  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the symbols from serving libraries loaded later.
  lib.handle_ = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle_ == nullptr) {
    lib.error_ = lastDlError("dlopen failed");
    // A missing file, or a missing library it depends on, is "module not
    // found" as on Windows; everything else is a bad module.
    bool missing = lib.error_.find("No such file") != std::string::npos ||
                   (target.find('/') != std::string::npos && ::access(target.c_str(), F_OK) != 0);
    lib.errorNumber_ = missing ? kModuleNotFound : kBadModule;
  }
  return lib;
}

Library::~Library() { unload(); }

Library::Library(Library&& other) noexcept
    : handle_(other.handle_), error_(std::move(other.error_)), errorNumber_(other.errorNumber_) {
  other.handle_ = nullptr;
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // Runs before error_ is taken over, since a failing unload writes to it.
    unload();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    errorNumber_ = other.errorNumber_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Failures are recorded in the object although the method is const. A success leaves an earlier
// error in place, so the returned pointer decides, not the error fields.
void* Library::symbol(const char* name) const {
  if (handle_ == nullptr) {
    error_ = "library not loaded";
    errorNumber_ = kInvalidHandle;
    return nullptr;
  }
  if (name == nullptr) {
    error_ = "no symbol name";
    errorNumber_ = kProcNotFound;
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    error_ = lastDlError("symbol not found");
    errorNumber_ = kProcNotFound;
  }
  return address;
}

bool Library::unload() {
  if (handle_ == nullptr) return true;
  ::dlerror();
  const int rc = ::dlclose(handle_);
  // Dropped even when dlclose fails, so the destructor does not close it again. Addresses obtained
  // from symbol() must not be used after an unload.
  handle_ = nullptr;
  if (rc != 0) {
    error_ = lastDlError("dlclose failed");
    errorNumber_ = kInvalidHandle;
    return false;
  }
  return true;
}

std::string modulePath(const void* addressInModule) {
  Dl_info info{};
  link_map* map = nullptr;
  // Zero means the address lies in no loaded module. RTLD_DL_LINKMAP makes the call store the
  // module's link map entry in map.
  if (::dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The main program has an empty name in the link map; ask the kernel.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no closing zero, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
  }
  char resolved[PATH_MAX];
  // Gives an absolute path with links resolved; if that fails, the loader's own name is returned
  // as it stands.
  if (::realpath(map->l_name, resolved) != nullptr) return resolved;
  return map->l_name;
}

}  // namespace plat
